# Sourced by the review runs: a private desktop for one run of the real program. Needs $build and
# $display; sets $work (removed at exit), $out's parent, DISPLAY, a fresh HOME and XDG folders, a
# session bus, and the pids the exit trap ends ($app, $stand_in, $xvfb).
#   review_desktop <review folder name>
#   review_stand_in [stand-in options…]   starts the stand-in, sets ZAZAZID_ORIGIN and $password
#   review_sign_in <log file>              starts the program ($app) and signs the demo account in on the
#                                          card (its fields at the centre of the 1280 x 800 screen)
review_desktop() {
  out="$build/review/$1"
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
}

review_stand_in() {
  "$build/tests/doz-stand-in" --port-file "$work/port" "$@" 2>"$work/stand-in.log" &
  stand_in=$!
  for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
  export ZAZAZID_ORIGIN="http://127.0.0.1:$(cat "$work/port")"
  for _ in $(seq 100); do grep -q "demo account" "$work/stand-in.log" && break; sleep 0.1; done
  password=$(sed -n 's/.*demo account: username demo, password \(.*\)$/\1/p' "$work/stand-in.log")
  [ -n "$password" ] || { echo "no demo password from the stand-in"; exit 1; }
}

review_sign_in() {
  "$build/host/doz-chat" >"$1" 2>&1 &
  app=$!
  sleep 6
  xdotool mousemove 640 352 click 1 && sleep 0.3 && xdotool type --delay 30 demo
  xdotool mousemove 640 400 click 1 && sleep 0.3 && xdotool type --delay 30 "$password"
  xdotool key Return
}
