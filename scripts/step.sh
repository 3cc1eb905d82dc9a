#!/usr/bin/env bash
# scripts/step.sh "what it does" COMMAND...: runs one set-up step with one
# progress line; the step's own output goes to build/setup.log and is shown
# (its last lines) only when the step fails.
set -uo pipefail
what=$1
shift
log=build/setup.log
mkdir -p build
started=$(date +%s)
printf 'set-up: %s ... ' "$what" >&2
printf '== %s\n$ %s\n' "$what" "$*" >>"$log"
"$@" >>"$log" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
  echo "done ($(( $(date +%s) - started ))s)" >&2
  exit 0
fi
echo "failed (exit $status); the end of $log:" >&2
tail -n 25 "$log" >&2
exit "$status"
