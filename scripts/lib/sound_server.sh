# Sourced by scripts/test and scripts/bench.
# A private sound server for the device tests: speakers "spk1" and "spk2", and a microphone
# "testmic" that records the null sink "feed", which a tone plays into (a sine source would stall
# the recorder). Its socket is the tests' PULSE_SERVER; nothing of the user's own server is touched.
start_sound_server() {
  command -v pulseaudio >/dev/null && command -v pacat >/dev/null && command -v sox >/dev/null || return 0
  sound_dir=$(mktemp -d /tmp/doz-sound.XXXXXX)
  PULSE_RUNTIME_PATH=$sound_dir PULSE_STATE_PATH=$sound_dir \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --log-target=file:"$sound_dir/log" \
    -L "module-native-protocol-unix socket=$sound_dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=spk1 rate=48000 sink_properties=device.description=Loa-1" \
    -L "module-null-sink sink_name=spk2 rate=48000 sink_properties=device.description=Loa-2" \
    -L "module-null-sink sink_name=feed rate=48000" \
    -L "module-remap-source source_name=testmic master=feed.monitor rate=48000 source_properties=device.description=Mic-test" &
  sound_pid=$!
  export PULSE_SERVER=unix:$sound_dir/native
  for _ in $(seq 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "test: the private sound server did not start" >&2
    unset PULSE_SERVER
    return 0
  fi
  sox -q -n -t raw -r 48000 -c 2 -b 16 -e signed-integer - synth sine 440 vol 0.2 2>/dev/null \
    | pacat --device=feed --raw --rate=48000 --channels=2 --format=s16le --latency-msec=20 &
  tone_pid=$!
}
stop_sound_server() {
  # pacat first: the tone generator ends with its pipe.
  [ -n "${tone_pid:-}" ] && kill "$tone_pid" 2>/dev/null
  [ -n "${sound_pid:-}" ] && kill "$sound_pid" 2>/dev/null && wait "$sound_pid" 2>/dev/null
  [ -n "${sound_dir:-}" ] && rm -rf "$sound_dir"
  return 0
}
