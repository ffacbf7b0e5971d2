#!/bin/sh
# One test file in a fresh home folder on its own virtual display (run.sh
# starts the keyring and the microphone around it).
set -eu
HOME=$(mktemp -d)
export HOME
unset XDG_DATA_HOME
trap 'rm -rf "$HOME"' EXIT
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" node --test --test-concurrency=1 "$1"
