#!/usr/bin/env bash
# Quits the real window, signed in to the local stand-in's demo account with its chats on screen,
# through each road (the close button's request, Ctrl+Q, SIGTERM) again and again under Xvfb, and
# counts exit statuses and core files.
#
#   tests/host/quit_roads.sh [build dir] [display number] [times per road]
set -u
cd "$(dirname "$0")/../.."
build=${1:-build}
display=${2:-77}
times=${3:-20}
work=$(mktemp -d)
trap 'kill $stand_in $xvfb 2>/dev/null; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

# The X server; started again when it went away under a run (that run is not counted).
serve_x() {
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
}
serve_x
export DISPLAY=":$display" LANG=vi_VN.UTF-8 HOME="$work/home" QT_QPA_PLATFORM=xcb
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No session bus: no keyring prompt, and every start signs in afresh (the card says why).
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
sleep 1

"$build/tests/doz-stand-in" --port-file "$work/port" 2>"$work/stand-in.log" &
stand_in=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
export ZAZAZID_ORIGIN="http://127.0.0.1:$(cat "$work/port")"
password=$(sed -n 's/.*demo account: username demo, password \(.*\)$/\1/p' "$work/stand-in.log")
[ -n "$password" ] || { echo "no demo password from the stand-in"; exit 1; }

# Sends the window manager's close request (WM_DELETE_WINDOW), as a close button does.
close_window() {
  python3 - "$1" <<'EOF'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
window = int(sys.argv[1])
event = Event()
event.message.type = 33  # ClientMessage
event.message.window = window
event.message.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
event.message.format = 32
event.message.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
event.message.data[1] = 0
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(d)
EOF
}

# Starts the program and waits for its main window; prints the window id.
start() {
  (cd "$work" && ulimit -c unlimited && exec "$OLDPWD/$build/host/doz-chat") >>"$work/client.log" 2>&1 &
  client=$!
  for _ in $(seq 150); do
    # The main window, not a popup or tooltip of the program that carries the same title.
    window=
    for id in $(xdotool search --onlyvisible --name '^DOZ Chat$' 2>/dev/null); do
      width=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
      [ "${width:-0}" -ge 1000 ] && window=$id && break
    done
    [ -n "$window" ] && break
    sleep 0.1
  done
}

# Keys go to the focused window through the X test extension, as a keyboard's do.
keys() {
  xdotool windowfocus "$window" 2>/dev/null
  xdotool "$@" 2>/dev/null
}

# Waits up to 15 s for the program to end; a program that hangs is killed and counts as failed.
finish() {
  for _ in $(seq 150); do
    kill -0 $client 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $client 2>/dev/null; then
    [ -n "${SHOTS:-}" ] && xwd -root -silent > "$SHOTS/hung-$client.xwd"
    kill -KILL $client
  fi
  wait $client
}

# Signs in to the demo account with the pointer and the keyboard, then waits for the home. The
# sign-in card's fields, in the 1100 x 720 window at the screen's corner, below the keyring notice.
sign_in() {
  sleep 2
  keys mousemove --sync 550 373 click 1
  keys type demo
  keys mousemove --sync 550 421 click 1
  keys type "$password"
  keys key Return
  sleep 5
  keys mousemove --sync 250 156 click 1 # the first chat opens in the pane
  sleep 2
}

roads=${ROADS:-close ctrl-q sigterm}
declare -A zero other
lost=0
for road in $roads; do
  zero[$road]=0
  other[$road]=0
  done_runs=0
  while [ $done_runs -lt "$times" ]; do
    kill -0 $xvfb 2>/dev/null || serve_x
    start
    sign_in
    [ -n "${SHOTS:-}" ] && [ ! -e "$SHOTS/home.xwd" ] && xwd -root -silent > "$SHOTS/home.xwd"
    case $road in
      close) close_window "$window" ;;
      ctrl-q) keys key ctrl+q ;;
      sigterm) kill -TERM $client ;;
    esac
    finish
    status=$?
    if ! kill -0 $xvfb 2>/dev/null; then
      lost=$((lost + 1)) # the display went away under the run: run it again
      continue
    fi
    done_runs=$((done_runs + 1))
    if [ $status = 0 ]; then zero[$road]=$((zero[$road] + 1)); else other[$road]=$((other[$road] + 1)); fi
  done
done
cores=$(find "$work" -maxdepth 1 -name 'core*' | wc -l)
for road in $roads; do
  echo "$road: exit 0 in ${zero[$road]} of $times, other ${other[$road]}"
done
echo "core files: $cores"
echo "runs repeated because the X server went away: $lost"
echo "quit handshakes logged: $(grep -c 'zazazid: host: quit' "$work/client.log")"
