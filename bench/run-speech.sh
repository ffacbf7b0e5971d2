#!/usr/bin/env bash
# Builds the recording benchmarks in Release and prints their figures:
# the 30-second archive flush, the pump's CPU time per second of audio and
# its resident memory along ten minutes of simulated recording, and a ten-minute
# recording behind an engine at half real time (samples lost, stop to complete
# transcript, memory), and a live recording while five finished consultations
# wait for the engine (how far the live text falls behind as they drain).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target varnel_speech_bench
# One figure alone: bench/run-speech.sh queue (or flush, cpu, rss, backlog).
if [ $# -gt 0 ]; then
  exec build/release/bench/varnel_speech_bench "$@"
fi
build/release/bench/varnel_speech_bench flush
build/release/bench/varnel_speech_bench cpu "${CPU_SECONDS:-30}"
build/release/bench/varnel_speech_bench rss "${RSS_MINUTES:-10}"
build/release/bench/varnel_speech_bench backlog "${BACKLOG_MINUTES:-10}"
build/release/bench/varnel_speech_bench queue "${QUEUE_MINUTES:-15}"
