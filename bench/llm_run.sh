#!/usr/bin/env bash
# Builds the report-path benchmark in Release and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target varnel_llm_bench
build/release/bench/varnel_llm_bench "$@"
