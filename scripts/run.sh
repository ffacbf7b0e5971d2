#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it.
# Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target varnel-medical
exec build/release/src/varnel-medical "$@"
