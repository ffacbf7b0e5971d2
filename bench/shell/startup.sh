#!/bin/sh
# Process start to page loaded, several runs, on a virtual display.
#   startup.sh <varnel-medical> [runs]     (under with-keyring.sh and xvfb-run)
set -eu
program=$1
runs=${2:-10}
HOME=$(mktemp -d)
export HOME
unset XDG_DATA_HOME
trap 'rm -rf "$HOME"' EXIT

# A first run creates the keys and the database, as only the first start does.
"$program" >"$HOME/warmup.log" 2>&1 &
pid=$!
until grep -q "page chargée" "$HOME/warmup.log"; do sleep 0.05; done
kill $pid; wait $pid 2>/dev/null || true

times=""
i=0
while [ $i -lt "$runs" ]; do
    log="$HOME/run-$i.log"
    start=$(date +%s%N)
    "$program" >"$log" 2>&1 &
    pid=$!
    # Poll gently (a busy poll would steal CPU from the start being measured)
    # and take the end time from the log line itself.
    until grep -q "page chargée" "$log"; do sleep 0.1; done
    end=$(date -d "$(grep "page chargée" "$log" | cut -d' ' -f1)" +%s%N)
    kill $pid; wait $pid 2>/dev/null || true
    # Let the previous run's web processes exit before the next start.
    sleep 1
    times="$times $(( (end - start) / 1000000 ))"
    i=$((i + 1))
done
sorted=$(printf '%s\n' $times | sort -n)
echo "process start -> page loaded (ms) over $runs runs: $(echo $sorted | tr '\n' ' ')"
echo "min $(printf '%s\n' $sorted | head -1) ms, median $(printf '%s\n' $sorted | sed -n "$(( (runs + 1) / 2 ))p") ms, max $(printf '%s\n' $sorted | tail -1) ms (target <= 1000 ms)"
