#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: scripts/test.sh            (Debug build, warnings as errors)
#        VARNEL_PRESET=asan scripts/test.sh   (with AddressSanitizer + UBSan)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${VARNEL_PRESET:-debug}
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --timeout 300 "$@"
