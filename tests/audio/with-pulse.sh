#!/usr/bin/env bash
# Runs a command against a private PulseAudio daemon whose default source is
# the monitor of the 16 kHz mono null sink "vsink": whatever is played to
# vsink (paplay -d vsink …) is what the default microphone hears.
set -euo pipefail

runtime=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime HOME=$runtime PULSE_RUNTIME_PATH=$runtime/pulse
keeper=""
cleanup() {
  if [[ -n $keeper ]]; then kill "$keeper" 2>/dev/null || true; fi
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

pulseaudio --daemonize=yes -n --exit-idle-time=-1 --log-target=stderr --log-level=error \
  -L module-native-protocol-unix \
  -L "module-null-sink sink_name=vsink rate=16000 channels=1" 2>/dev/null
for _ in $(seq 1 600); do
  if pactl info >/dev/null 2>&1; then break; fi
  sleep 0.05
done
pactl info >/dev/null
pactl set-default-source vsink.monitor
# A silent stream keeps the sink running, so the first capture gets its
# first buffers at once instead of after the sink wakes up.
pacat --playback -d vsink --rate=16000 --channels=1 --format=s16le </dev/zero &
keeper=$!

"$@"
