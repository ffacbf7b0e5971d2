#!/usr/bin/env bash
# Prints the figures of the report check against the transcript: supported
# sentences found, invented ones and near-misses wrongly found, near-misses
# flagged, and the time per sentence. VERBOSE=1 lists the sentences it gets wrong.
set -euo pipefail
cd "$(dirname "$0")/../ui"
[ -d node_modules ] || npm ci --no-audit --no-fund
npx vitest run --config bench/vitest.config.ts --reporter=dot --silent=false
