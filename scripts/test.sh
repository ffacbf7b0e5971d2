#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests in two stages:
#   1. the Debug build (warnings as errors) and every test;
#   2. the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer):
#      the core library, its test binary and the fuzz corpus replays only,
#      running the core's tests and the replays (ctest labels core, fuzz).
# Usage: scripts/test.sh [ctest arguments]        both stages
#        VARNEL_PRESET=debug scripts/test.sh      the first stage only
#        VARNEL_PRESET=asan scripts/test.sh       the second stage only
set -euo pipefail
cd "$(dirname "$0")/.."

case ${VARNEL_PRESET:-} in
  "") presets=(debug asan) ;;
  debug | asan) presets=("$VARNEL_PRESET") ;;
  *) echo "VARNEL_PRESET : debug ou asan attendu" >&2; exit 2 ;;
esac

scripts/install-deps.sh
for preset in "${presets[@]}"; do
  start=$SECONDS
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  built=$SECONDS
  ctest --preset "$preset" --timeout 300 "$@"
  echo "== étape $preset : construction $((built - start)) s, tests $((SECONDS - built)) s"
done
