#!/usr/bin/env bash
# The review pictures of the plan board's texts in English: the demo account chooses English through
# the service (as it would on another device), signs in under Xvfb and opens its assistant's chat.
# Writes plan-board-en.png (the board with its legend), plan-menu-en.png (the board's menu),
# job-detail-en.png (a running job's detail), plan-card-en.png (the plan card of a message) and
# mic-fault-en.png (the microphone's fault card, there being no sound server) to the review folder.
#
#   tests/host/english_review.sh [build dir] [display number]
set -u
cd "$(dirname "$0")/../.."
build=${1:-build}
display=${2:-91}
. tests/host/review_desktop.sh
review_desktop english
echo review | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
review_stand_in
login=$(printf '{"username":"demo","password":"%s"}' "$password")
token=$(curl -s -X POST -H 'Content-Type: application/json' -d "$login" "$ZAZAZID_ORIGIN/api/v1/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
  -d '{"language":"en"}' "$ZAZAZID_ORIGIN/api/v1/prefs/settings"
unset PULSE_SERVER

"$build/host/doz-chat" >"$work/app.log" 2>&1 &
app=$!
sleep 6
xdotool mousemove 640 352 click 1 && sleep 0.3 && xdotool type --delay 30 demo
xdotool mousemove 640 400 click 1 && sleep 0.3 && xdotool type --delay 30 "$password"
xdotool key Return
sleep 8
xdotool mousemove 300 219 click 1 # the assistant's chat
sleep 4
xdotool mousemove 750 140 click 1 # its plan row opens the board
sleep 3
import -window root "$out/plan-board-en.png"
xdotool mousemove 864 118 click 1
sleep 1.2
import -window root "$out/plan-menu-en.png"
xdotool key Escape
sleep 0.5
xdotool mousemove 667 502 click 1 # the running job of the current item
sleep 2
import -window root "$out/job-detail-en.png"
xdotool key Escape
sleep 0.6
xdotool mousemove 898 118 click 1 # closes the board
sleep 1
for _ in $(seq 10); do xdotool mousemove 1100 400 click 4; done
sleep 1.5
import -window root "$out/plan-card-en.png"
xdotool mousemove 1195 712 click 1 # the microphone, with no sound server to record from
sleep 3
import -window root "$out/mic-fault-en.png"
echo "review pictures in $out"
