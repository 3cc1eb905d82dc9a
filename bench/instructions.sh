#!/usr/bin/env bash
# Callgrind instructions per run() of one benchmark row, for the module, the twin, the floor and the
# empty loop (bench/profile.py says how each is run and measured).
#
#   bench/instructions.sh ROW [ROUNDS]      e.g. bench/instructions.sh intraday
#   CACHE_SIM=1 bench/instructions.sh ROW   also simulates the caches and branch predictors: instruction- and
#                                           data-cache misses (first level) and mispredicted branches per run()
#   FOOTPRINT=1 bench/instructions.sh ROW   also keeps each executed instruction's address, for
#                                           python3 bench/footprint.py DIR (lines of machine code run per call)
#   python3 bench/mechanisms.py DIR [ROUNDS]  then splits the row's own cost by mechanism
#
# The four valgrind runs go in parallel; the callgrind files stay in the printed directory for
# callgrind_annotate. Instructions are collected only inside the one ctypes callback that runs the ROUNDS calls.
# The hash seed is fixed and address randomisation is off: string hashes and object addresses decide how many
# probes a dict or set look-up takes, and either one left random moves the counts by a few hundred
# instructions per run() from one process to the next.
set -euo pipefail
cd "$(dirname "$0")/.."
row=${1:?usage: bench/instructions.sh ROW [ROUNDS]}
case "$row" in fresh-*|yf-*) default=20 ;; *) default=20000 ;; esac
rounds=${2:-$default}
py=.venv/bin/python
out=$(mktemp -d /tmp/instructions.XXXXXX)
command -v valgrind >/dev/null || { echo "valgrind is missing: apt-get install -y valgrind" >&2; exit 1; }

sim=()
[ "${CACHE_SIM:-0}" = 1 ] && sim=(--cache-sim=yes --branch-sim=yes)
[ "${FOOTPRINT:-0}" = 1 ] && sim+=(--dump-instr=yes)
no_aslr=""
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr="setarch $(uname -m) -R"

pids=()
for which in module twin floor loop; do
  PYTHONHASHSEED=0 $no_aslr valgrind --tool=callgrind "${sim[@]}" --collect-atstart=no --toggle-collect=closure_fcn \
    --callgrind-out-file="$out/$which.callgrind" \
    "$py" bench/profile.py "$row" "$which" --rounds "$rounds" >"$out/$which.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "a valgrind run failed; see $out/*.log" >&2; exit 1; }
done

"$py" - "$out" "$row" "$rounds" <<'EOF'
import re, sys
out, row, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
per, events = {}, {}
for which in ("module", "twin", "floor", "loop"):
    text = open(f"{out}/{which}.callgrind").read()
    names = re.search(r"^events: (.*)$", text, re.M).group(1).split()
    totals = map(int, re.search(r"^(?:summary|totals): (.*)$", text, re.M).group(1).split())
    events[which] = {name: total / rounds for name, total in zip(names, totals)}
    per[which] = events[which]["Ir"]
m, t, f, l = per["module"], per["twin"], per["floor"], per["loop"]
print(f"{row}: callgrind instructions per run(), {rounds} calls each (files: {out})")
for which, n in per.items():
    print(f"  {which:7} {n:12,.0f}" + ("" if which == "loop" else f"   without the loop {n - l:12,.0f}"))
print(f"  own cost: module - floor {m - f:,.0f}, twin - floor {t - f:,.0f}, ratio {(m - f) / (t - f):.2f}")
if "I1mr" in events["module"]:
    print("  per run() above the floor:   I1 misses   D1 misses   mispredicted branches")
    for which in ("module", "twin"):
        e, fl = events[which], events["floor"]
        miss = lambda k: e[k] - fl[k]
        print(f"  {which:7} {miss('I1mr'):27,.0f} {miss('D1mr') + miss('D1mw'):11,.0f} {miss('Bcm') + miss('Bim'):23,.0f}")
EOF
