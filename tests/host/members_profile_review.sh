#!/usr/bin/env bash
# The review pictures of a group's add-members dialog, its member menu and a person's profile rows in
# the real window under Xvfb, against the stand-in's demo, in the dark and the light theme. Writes to
# the review folder, per theme:
#   add-members-ten-<theme>.png     "mi" typed after two picks: ten rows, both chips and the field
#   add-members-ten-end-<theme>.png the same scrolled to its last rows
#   member-menu-<theme>.png         a member's menu with its marks, "Bỏ khỏi nhóm" in the danger colour
#   profile-files-<theme>.png       Lan's files, one mark per kind
#   profile-links-groups-<theme>.png  her links (the long one cut at two lines), the common groups
#                                     with their pictures and the divider before the contact rows
#
#   tests/host/members_profile_review.sh [build dir] [display number]
set -u
cd "$(dirname "$0")/../.."
build=${1:-build}
display=${2:-94}
. tests/host/review_desktop.sh
review_desktop groups
echo review | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
review_stand_in
base_home=$HOME

shot() { sleep "$1"; import -window root "$out/$2.png"; }

for theme in dark light; do
  # A fresh home for each theme, its choice kept where the app reads it at start.
  export HOME="$base_home/$theme" XDG_CONFIG_HOME="$base_home/$theme/.config"
  export XDG_DATA_HOME="$base_home/$theme/.local/share" XDG_CACHE_HOME="$base_home/$theme/.cache"
  mkdir -p "$XDG_DATA_HOME/doz-chat"
  printf %s "$theme" >"$XDG_DATA_HOME/doz-chat/appearance"
  review_sign_in "$work/app-$theme.log"
  sleep 10
  # The project group, its info page and the add-members dialog.
  xdotool mousemove 300 290 click 1 && sleep 3
  xdotool mousemove 600 80 click 1 && sleep 2
  xdotool mousemove 877 226 click 1 && sleep 1.5
  xdotool mousemove 640 402 click 1 && sleep 0.3
  xdotool type --delay 80 mi && sleep 2
  xdotool mousemove 560 276 click 1 && sleep 0.8 # the second row
  xdotool type --delay 80 mi && sleep 2
  xdotool mousemove 560 432 click 1 && sleep 0.8 # the fifth row
  xdotool type --delay 80 mi
  shot 2 "add-members-ten-$theme"
  xdotool mousemove 640 500
  for _ in 1 2 3 4 5; do xdotool click 5; sleep 0.1; done
  shot 1 "add-members-ten-end-$theme"
  xdotool key Escape && sleep 1
  xdotool mousemove 892 390 click 1
  shot 1 "member-menu-$theme"
  xdotool key Escape && sleep 0.5 && xdotool key Escape && sleep 1
  # Lan's chat among the person chats, and her profile.
  xdotool mousemove 87 160 click 1 && sleep 2
  xdotool mousemove 300 362 click 1 && sleep 2
  xdotool mousemove 600 80 click 1 && sleep 2.5
  xdotool mousemove 635 433 click 1
  shot 2 "profile-files-$theme"
  xdotool mousemove 805 433 click 1 && sleep 2
  xdotool mousemove 640 600
  for _ in 1 2 3 4 5; do xdotool click 5; sleep 0.1; done
  shot 1 "profile-links-groups-$theme"
  xdotool key ctrl+q
  for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
  kill $app 2>/dev/null
  app=
done
echo "review pictures in $out"
