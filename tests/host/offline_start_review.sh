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
. tests/host/review_desktop.sh
review_desktop offline-start
# An unlocked keyring: the second start signs in from what the first kept.
echo review | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
review_stand_in --chats 1000

# Online: sign in on the card (its fields at the centre of the window, which starts centred on the
# 1280 x 800 screen).
review_sign_in "$work/first.log"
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
