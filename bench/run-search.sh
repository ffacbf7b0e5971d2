#!/usr/bin/env bash
# Builds the search benchmark in Release and prints its figures at 10 000 and
# 100 000 consultations with reports in an encrypted database: the median of
# 20 runs of each search (long and common-word queries included), how long
# the background indexing of an existing history takes, the size the trigram
# index adds, and the cost of a report edit with the indexes. Other sizes:
# bench/run-search.sh 2000 50000.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target varnel_search_bench
build/release/bench/varnel_search_bench "$@"
