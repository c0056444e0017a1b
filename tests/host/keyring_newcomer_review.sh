#!/usr/bin/env bash
# The keyring as a newcomer meets it: a fresh profile under a private session bus with a real
# gnome-keyring that has no keyring yet, so the first save raises "Choose password for new keyring".
# Signs the demo account in to a stand-in under Xvfb, takes pictures while the prompt waits, then
# either cancels it (cancel: the default) and changes focus for 30 s counting prompts that come back,
# or answers it after 20 s (answer); quits and starts again. locked: a returning user whose login
# keyring is locked at start, unlocked after 10 s. Pictures and logs go to the review folder.
#
#   tests/host/keyring_newcomer_review.sh [cancel|answer|locked] [build dir] [display number]
set -u
cd "$(dirname "$0")/../.."
mode=${1:-cancel}
build=${2:-build}
display=${3:-79}
. tests/host/review_desktop.sh
review_desktop "keyring-$mode"
if [ "$mode" = locked ]; then
  printf review-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
else
  # A keyring daemon with no keyring yet: the first save asks for a new keyring's password.
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
fi
review_stand_in

prompt_open() { xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1; }

review_sign_in "$out/first.log"
sleep 1
import -window root "$out/1-signed-in-1s.png"
if [ "$mode" != locked ]; then
  prompt_open && echo "the create prompt is open" || echo "no create prompt"
fi
if [ "$mode" = locked ]; then
  sleep 7
  xdotool key ctrl+q
  for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
  # The daemon again, without the password: the login keyring is locked for the next start.
  pkill -u "$(id -u)" -f "gnome-keyring-daemon --unlock" 2>/dev/null
  sleep 1
  gnome-keyring-daemon --replace --components=secrets >/dev/null 2>&1
  "$build/host/doz-chat" >"$out/second.log" 2>&1 &
  app=$!
  sleep 1.5
  import -window root "$out/2-locked-at-start.png"
  prompt_open && echo "the unlock prompt is open" || echo "no unlock prompt"
  sleep 9
  xdotool type --delay 40 review-pass && xdotool key Return
  sleep 4
  import -window root "$out/3-unlocked.png"
  xdotool key ctrl+q
  echo "review pictures in $out"
  exit 0
elif [ "$mode" = answer ]; then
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
