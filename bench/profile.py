"""Run one benchmark row for the module, the twin or the floor in a loop, for a profiler.

    .venv/bin/python bench/profile.py ROW WHICH [--rounds N] [--perf-ctl CTL,ACK]

ROW is a row key of bench/bench.py: exact, adj, range, intraday, nogw, larger, nogw-range, nogw-intraday,
fresh-1k, fresh-10k, yf-1k, yf-10k. WHICH is module, twin or floor, or loop: an empty coroutine in the same
loop, the loop's own cost per call (subtract it from the others when attributing).

The row is set up exactly as bench.py sets it up (same fakes, same cache entries, silent logger and
printFrame), checked once (module, twin and floor must agree), warmed up, and then the N calls run with
garbage collection off inside one ctypes callback: the C function closure_fcn of _ctypes is entered exactly
once, around exactly those N calls, and nothing else in the process calls a ctypes callback (imports run
inside builtin_exec, the event loop inside context_run, so neither of those can mark the region). On the
larger-count and fresh rows
the cache entry is dropped before every call, as in the benchmark, so there the freeing of the previous
call's records is inside the loop too.

Both profilers are installed on this machine (valgrind 3.19, perf 6.1); on another Debian machine:
apt-get install -y valgrind linux-perf.

Callgrind, instructions of just that row (per run(): the file's "summary:" total divided by N):

    valgrind --tool=callgrind --collect-atstart=no --toggle-collect=closure_fcn \\
        --callgrind-out-file=/tmp/cg.intraday.module \\
        .venv/bin/python bench/profile.py intraday module --rounds 20000
    callgrind_annotate --inclusive=yes /tmp/cg.intraday.module | head -80

    bench/instructions.sh intraday        # the same for module, twin, floor and loop, per run()

The fetch of the fallback fresh rows (yf-1k, yf-10k) runs on a worker thread, which never enters the toggled
function, so callgrind's counts of those two rows leave it out; profile them with perf.

perf with call graphs, recording only while the N calls run (perf starts disabled and profile.py enables
it through the control fifo; -X perf makes Python frames visible by name):

    mkfifo /tmp/perf.ctl /tmp/perf.ack
    perf record -F 999 --call-graph dwarf,16384 -D -1 --control fifo:/tmp/perf.ctl,/tmp/perf.ack \\
        -o /tmp/perf.intraday.module -- \\
        .venv/bin/python -X perf bench/profile.py intraday module --rounds 300000 --perf-ctl /tmp/perf.ctl,/tmp/perf.ack
    perf report -i /tmp/perf.intraday.module --no-children --sort dso,symbol | head -60

(--call-graph fp is lighter but the interpreter is built without frame pointers, so its stacks are cut.)
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

REGION = ctypes.CFUNCTYPE(None)


async def drive(call, before, n):
    if before is None:
        for _ in range(n):
            await call()
    else:
        for _ in range(n):
            before()
            await call()


async def nothing():
    return None


class PerfControl:
    """perf record --control fifo:CTL,ACK: enable and disable the recording."""

    def __init__(self, spec):
        ctl, ack = spec.split(",")
        self.ctl = open(ctl, "w")
        self.ack = open(ack)

    def send(self, command):
        self.ctl.write(command + "\n")
        self.ctl.flush()
        reply = self.ack.readline().strip("\x00\n ")
        if reply != "ack":
            raise SystemExit(f"perf answered {reply!r} to {command!r}")


def main():
    rows = {row.key: row for row in bench.build_rows()}
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("row", choices=list(rows))
    parser.add_argument("which", choices=["module", "twin", "floor", "loop"])
    parser.add_argument("--rounds", type=int, help="calls in the loop (default 20000 for a hit, 20 fresh)")
    parser.add_argument("--perf-ctl", metavar="CTL,ACK", help="perf record's control and ack fifos")
    args = parser.parse_args()
    row = rows[args.row]
    rounds = args.rounds or (20_000 if row.kind == "hit" else 20)

    bench.setup()
    loop = asyncio.get_event_loop()
    prepared = bench.Prepared(row)
    loop.run_until_complete(bench.check(prepared))
    call = nothing if args.which == "loop" else prepared.calls[args.which]
    warm = 500 if row.kind == "hit" else 2
    loop.run_until_complete(drive(call, prepared.before, warm))
    perf = PerfControl(args.perf_ctl) if args.perf_ctl else None

    gc.collect()
    gc.disable()
    if perf:
        perf.send("enable")
    failed = []

    def region():
        try:
            loop.run_until_complete(drive(call, prepared.before, rounds))
        except BaseException as e:  # a ctypes callback would only print it
            failed.append(e)

    REGION(region)()
    if perf:
        perf.send("disable")
    gc.enable()
    if failed:
        raise failed[0]
    print(f"{args.row} {args.which}: {rounds} calls", file=sys.stderr)


if __name__ == "__main__":
    main()
