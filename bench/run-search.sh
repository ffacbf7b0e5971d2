#!/usr/bin/env bash
# Builds the search benchmark in Release and prints its figures: median, 95th
# percentile and worst time per search over 10 000 consultations with reports
# in an encrypted database, and the cost of a report edit with the index.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target varnel_search_bench
build/release/bench/varnel_search_bench
