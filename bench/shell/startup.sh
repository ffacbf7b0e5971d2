#!/bin/sh
# Process start to page loaded, for the app and for the minimal GTK + WebKit
# baseline, run in turns so that both see the same machine. Prints both
# series and the ratio of their medians (target <= 1.10).
#   startup.sh <varnel-medical> <baseline> [runs]   (under with-keyring.sh and xvfb-run)
set -eu
program=$1
baseline=$2
runs=${3:-10}
HOME=$(mktemp -d)
export HOME
unset XDG_DATA_HOME
trap 'rm -rf "$HOME"' EXIT

# Milliseconds from launch until the page has loaded and, for the app, its
# window is shown (once the page has loaded; the keys and the database open
# after): the later of the "page chargée" and "fenêtre affichée" log lines. The app
# logs its steps (VARNEL_LOG=debug) for the breakdown; the launch times go
# to $HOME/starts-<binary>.
measure() {  # measure <binary> <log> [second line to wait for]
    start=$(date +%s%N)
    echo "$start" >>"$HOME/starts-$(basename "$1")"
    : >"$2"  # there before the first look, whoever gets to run first
    VARNEL_LOG=debug "$1" >"$2" 2>&1 &
    pid=$!
    # Poll gently (a busy poll would steal CPU from the start being measured)
    # and take the end time from the log lines themselves.
    until grep -q "page chargée" "$2" && { [ -z "${3:-}" ] || grep -q "$3" "$2"; }; do sleep 0.1; done
    end=$(grep -E "page chargée${3:+|$3}" "$2" | cut -d' ' -f1 | sort | tail -1)
    end=$(date -d "$end" +%s%N)
    kill $pid; wait $pid 2>/dev/null || true
    # Let the web processes of this run exit before the next start.
    sleep 1
    echo $(( (end - start) / 1000000 ))
}

median() { printf '%s\n' $1 | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

# A first run of each creates the keys and the database and warms the caches.
measure "$program" "$HOME/warmup-app.log" "fenêtre affichée" >/dev/null
measure "$baseline" "$HOME/warmup-base.log" >/dev/null

rm -f "$HOME"/starts-*
app_times=""
base_times=""
i=0
while [ $i -lt "$runs" ]; do
    app_times="$app_times $(measure "$program" "$HOME/app-$i.log" "fenêtre affichée")"
    base_times="$base_times $(measure "$baseline" "$HOME/base-$i.log")"
    i=$((i + 1))
done
app_median=$(median "$app_times")
base_median=$(median "$base_times")
echo "varnel-medical, process start -> page loaded (ms): $(printf '%s\n' $app_times | sort -n | tr '\n' ' ')"
echo "baseline GTK+WebKit page (ms):                     $(printf '%s\n' $base_times | sort -n | tr '\n' ' ')"
echo "median app $app_median ms, median baseline $base_median ms (target app <= 1000 ms)"
echo "ratio app / baseline: $(awk "BEGIN { printf \"%.2f\", $app_median / $base_median }") (target <= 1.10)"
i=0
app_logs=""
base_logs=""
while [ $i -lt "$runs" ]; do
    app_logs="$app_logs $HOME/app-$i.log"
    base_logs="$base_logs $HOME/base-$i.log"
    i=$((i + 1))
done
# shellcheck disable=SC2086
python3 "$(dirname "$0")/startup_breakdown.py" app "$HOME/starts-$(basename "$program")" $app_logs
# shellcheck disable=SC2086
python3 "$(dirname "$0")/startup_breakdown.py" baseline "$HOME/starts-$(basename "$baseline")" $base_logs
