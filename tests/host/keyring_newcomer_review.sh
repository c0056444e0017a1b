#!/usr/bin/env bash
# The keyring as a newcomer meets it: a fresh profile under a private session bus with a real
# gnome-keyring that has no keyring yet, so the first save raises "Choose password for new keyring".
# Signs the demo account in to a stand-in under Xvfb, takes pictures while the prompt waits, then
# either cancels it (cancel: the default) and changes focus for 30 s counting prompts that come back,
# or answers it after 20 s (answer); quits and starts again. Pictures and logs go to the review folder.
#
#   tests/host/keyring_newcomer_review.sh [cancel|answer] [build dir] [display number]
set -u
cd "$(dirname "$0")/../.."
mode=${1:-cancel}
build=${2:-build}
display=${3:-79}
out="$build/review/keyring-$mode"
work=$(mktemp -d)
mkdir -p "$out"
app= stand_in= xvfb= DBUS_SESSION_BUS_PID=
trap 'kill $app $stand_in $xvfb $DBUS_SESSION_BUS_PID 2>/dev/null; rm -rf "$work"' EXIT

Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
export DISPLAY=":$display" HOME="$work/home" QT_QPA_PLATFORM=xcb
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(dbus-launch --sh-syntax)"
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1

"$build/tests/doz-stand-in" --port-file "$work/port" 2>"$work/stand-in.log" &
stand_in=$!
for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
export ZAZAZID_ORIGIN="http://127.0.0.1:$(cat "$work/port")"
for _ in $(seq 100); do grep -q "demo account" "$work/stand-in.log" && break; sleep 0.1; done
password=$(sed -n 's/.*demo account: username demo, password \(.*\)$/\1/p' "$work/stand-in.log")
[ -n "$password" ] || { echo "no demo password from the stand-in"; exit 1; }

prompt_open() { xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1; }

"$build/host/doz-chat" >"$out/first.log" 2>&1 &
app=$!
sleep 6
xdotool mousemove 640 352 click 1 && sleep 0.3 && xdotool type --delay 30 demo
xdotool mousemove 640 400 click 1 && sleep 0.3 && xdotool type --delay 30 "$password"
xdotool key Return
sleep 1
import -window root "$out/1-prompt-waits-1s.png"
prompt_open && echo "the create prompt is open" || echo "no create prompt"
if [ "$mode" = answer ]; then
  sleep 19
  xdotool type --delay 40 review-pass && xdotool key Tab && xdotool type --delay 40 review-pass
  xdotool key Return
  sleep 2
  import -window root "$out/2-answered.png"
else
  xdotool key Escape
  sleep 2
  import -window root "$out/2-cancelled.png"
  back=0
  for i in $(seq 15); do
    xdotool mousemove 640 400 click 1
    sleep 1
    xdotool mousemove 5 5 click 1
    sleep 1
    if prompt_open; then
      back=$((back + 1))
      import -window root "$out/prompt-back-$i.png"
      xdotool key Escape
    fi
  done
  echo "prompts back after the cancel: $back"
fi
xdotool key ctrl+q
for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done

"$build/host/doz-chat" >"$out/second.log" 2>&1 &
app=$!
sleep 7
import -window root "$out/3-next-start.png"
xdotool key ctrl+q
echo "review pictures in $out"
