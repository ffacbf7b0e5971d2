#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (the `fuzz` preset) and
# runs each for a set time, printing its executions and crashes.
# Usage: bench/fuzz.sh [seconds per target, default 600] [target…]
# The committed seeds (fuzz/corpus/<target>/) are read, never written: what
# the search finds goes to build/fuzz/corpus/<target>/, crashing inputs to
# build/fuzz/crashes/<target>/. A crash does not end a target's time: the
# search starts again from its corpus until the time is spent.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(ipc_arguments engine_line llm_answer backup_header update_manifest search_query audio_archive)
fi

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

printf '%-16s %8s %14s %10s %8s\n' cible secondes exécutions "exéc./s" crashs
for target in "${targets[@]}"; do
  binary=build/fuzz/fuzz/${target}_fuzz
  work=build/fuzz/corpus/$target
  crashes=build/fuzz/crashes/$target
  log=build/fuzz/logs/$target.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  : >"$log"
  executions=0
  start=$SECONDS
  while ((SECONDS - start < seconds)); do
    left=$((seconds - (SECONDS - start)))
    # -print_final_stats gives the executions of this run; a crash ends it.
    "$binary" -max_total_time="$left" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$target" >>"$log" 2>&1 || true
    ran=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)
    executions=$((executions + ran))
    # Counted once per run: the next run appends its own final stats.
    sed -i 's/stat::number_of_executed_units/stat::counted_units/' "$log"
  done
  elapsed=$((SECONDS - start))
  found=$(find "$crashes" -type f | wc -l)
  printf '%-16s %8d %14d %10d %8d\n' "$target" "$elapsed" "$executions" \
    $((executions / (elapsed > 0 ? elapsed : 1))) "$found"
  if ((found > 0)); then
    find "$crashes" -type f -printf '  %p\n'
  fi
done
