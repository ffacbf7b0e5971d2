#!/usr/bin/env bash
# Builds the front end into ui/dist, which the C++ build compiles into the
# program. Installs the npm packages first, from the lockfile, but only when
# they are missing or the lockfile changed since the last install.
# Safe to run again at any time.
set -euo pipefail
cd "$(dirname "$0")/../ui"

# Several build trees may call this at once; npm ci removes node_modules
# first, so runs are taken one at a time (the lock is this script itself).
exec 9<../scripts/build-ui.sh
flock 9

if ! command -v npm >/dev/null 2>&1; then
  echo "build-ui.sh : npm est introuvable (lancez scripts/install-deps.sh)." >&2
  exit 1
fi

# Written only after a successful install, so an interrupted npm ci is redone.
stamp=node_modules/.varnel-installed
if [[ ! -d node_modules || ! -e $stamp || package-lock.json -nt $stamp ]]; then
  npm ci --no-audit --no-fund
  touch "$stamp"
fi

npm run build
