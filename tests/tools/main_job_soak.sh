#!/usr/bin/env bash
# The main job again and again in real time: zxrun with the given options,
# RUNS times in a row, must pass every time. The output of a failing run is
# kept in the log folder, and the summary names each failure's first lines.
#   main_job_soak.sh ZXRUN RUNS LOGDIR [zxrun options...]
set -u
zxrun=$1 runs=$2 logs=$3
shift 3
mkdir -p "$logs"
failed=0
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  if "$zxrun" "$@" >"$log" 2>&1; then
    rm -f "$log"
  else
    failed=$((failed + 1))
    echo "run $i of $runs failed ($*), log kept in $log:"
    grep -E "MISMATCH|does not match|dropout|FAILED|failed|verifier" "$log" | head -n 8 | sed 's/^/  /'
  fi
  printf 'run %d of %d: %d failed so far, load %s\n' "$i" "$runs" "$failed" "$(cut -d' ' -f1 /proc/loadavg)"
done
echo "$((runs - failed)) of $runs runs passed ($*)"
[ "$failed" -eq 0 ]
