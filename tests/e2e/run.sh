#!/bin/sh
# Runs the end-to-end tests: the real varnel-medical under Xvfb, driven by
# WebKitWebDriver, with a throwaway home folder and keyring.
#   run.sh <varnel-medical> <varnel-cli> <output dir>     (under with-keyring.sh)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export VARNEL_BINARY=$1 VARNEL_CLI=$2 VARNEL_E2E_OUT=$3
mkdir -p "$VARNEL_E2E_OUT"
HOME=$(mktemp -d)
export HOME
unset XDG_DATA_HOME
trap 'rm -rf "$HOME"' EXIT

cd "$here"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --ignore-scripts --no-audit --no-fund
fi
exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" node --test --test-concurrency=1 "$here"/*.test.js
