#!/bin/sh
# Runs the end-to-end tests: the real varnel-medical under Xvfb, driven by
# WebKitWebDriver. Each test file gets its own throwaway keyring, PulseAudio
# microphone (a null sink fed with paplay -d vsink) and home folder, so no
# file sees what another stored.
#   run.sh <varnel-medical> <varnel-cli> <output dir> [test file...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tests=$(dirname "$here")
mkdir -p "$3"
VARNEL_BINARY=$(realpath "$1") VARNEL_CLI=$(realpath "$2") VARNEL_E2E_OUT=$(realpath "$3")
export VARNEL_BINARY VARNEL_CLI VARNEL_E2E_OUT
shift 3

cd "$here"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --ignore-scripts --no-audit --no-fund
fi
if [ "$#" -eq 0 ]; then
    set -- "$here"/*.test.js
fi
status=0
for file in "$@"; do
    echo "=== $(basename "$file")"
    "$tests"/secrets/with-keyring.sh "$tests"/audio/with-pulse.sh "$here"/run-one.sh "$file" || status=1
done
exit "$status"
