#!/bin/sh
# Shell benchmarks on a Release build with automation: start-up time and the
# IPC round trip measured from the page. Prints the figures (start-up: 20
# runs of each, in turns: medians steady enough to compare).
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh
cmake --preset bench
cmake --build --preset bench --target varnel-medical varnel-cli varnel_startup_baseline
(cd tests/e2e && { [ -d node_modules ] || npm ci --ignore-scripts --no-audit --no-fund; })
root=$(pwd)
tests/secrets/with-keyring.sh xvfb-run -a sh -c "
  '$root/bench/shell/startup.sh' '$root/build/bench/src/varnel-medical' '$root/build/bench/bench/varnel_startup_baseline' 20 &&
  VARNEL_BINARY='$root/build/bench/src/varnel-medical' VARNEL_BASELINE='$root/build/bench/bench/varnel_startup_baseline' \
    node '$root/bench/shell/startup_webdriver.js' 20 &&
  HOME=\$(mktemp -d) VARNEL_E2E_OUT=\$(mktemp -d) \
    VARNEL_BINARY='$root/build/bench/src/varnel-medical' VARNEL_CLI='$root/build/bench/src/varnel-cli' \
    node '$root/bench/shell/ipc_roundtrip.js'"
