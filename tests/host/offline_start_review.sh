#!/usr/bin/env bash
# The review pictures of an offline start with a long chat list: signs the demo account in to a
# stand-in holding 1,000 chats under Xvfb, quits, stops the stand-in and starts again. Writes
# offline-start-1k-chats.png (the list and the folder rail from the device store) and
# offline-start-pins-rail.png (the first chat opened, its pin bar from the store) to the review folder.
#
#   tests/host/offline_start_review.sh [build dir] [display number]
set -u
cd "$(dirname "$0")/../.."
build=${1:-build}
display=${2:-78}
out="$build/review/offline-start"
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
# A session bus with an unlocked keyring: the second start signs in from what the first kept.
eval "$(dbus-launch --sh-syntax)"
echo review | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1

"$build/tests/doz-stand-in" --port-file "$work/port" --chats 1000 2>"$work/stand-in.log" &
stand_in=$!
for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
export ZAZAZID_ORIGIN="http://127.0.0.1:$(cat "$work/port")"
for _ in $(seq 100); do grep -q "demo account" "$work/stand-in.log" && break; sleep 0.1; done
password=$(sed -n 's/.*demo account: username demo, password \(.*\)$/\1/p' "$work/stand-in.log")
[ -n "$password" ] || { echo "no demo password from the stand-in"; exit 1; }

# Online: sign in on the card (its fields at the centre of the window, which starts centred on the
# 1280 x 800 screen).
"$build/host/doz-chat" >"$work/first.log" 2>&1 &
app=$!
sleep 6
xdotool mousemove 640 352 click 1 && sleep 0.3 && xdotool type --delay 30 demo
xdotool mousemove 640 400 click 1 && sleep 0.3 && xdotool type --delay 30 "$password"
xdotool key Return
sleep 12
xdotool mousemove 300 211 click 1 # the first chat, so that its pin bar is kept too
sleep 4
xdotool key ctrl+q
for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done

# Offline: the stand-in is gone.
kill $stand_in
wait $stand_in 2>/dev/null
"$build/host/doz-chat" >"$work/second.log" 2>&1 &
app=$!
sleep 8
import -window root "$out/offline-start-1k-chats.png"
xdotool mousemove 300 211 click 1
sleep 4
import -window root "$out/offline-start-pins-rail.png"
echo "review pictures in $out"
