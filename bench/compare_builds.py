"""Two builds of the extension timed side by side in one process, on the hit rows of bench.py.

    .venv/bin/python bench/compare_builds.py OTHER.so [ROW ...] [--rounds N]

The installed build is "module"; OTHER.so, a copy of another build's kline.cpython-313-*.so, is loaded beside
it under its own file name, so each keeps its own remembered look-ups and coroutine pools. The twin and the
floor run too. Every round times 100 calls of each of the four, in rotating order, as bench.py does; the table
gives the median over rounds of each one's time above the floor (µs per call), the own-cost ratio against the
twin, and other/module.

The two places are not equal: on this machine a copy of the installed build itself, in the other place,
came out 3-7 % slower on most rows (and up to 16 % on the shortest). So run it both ways, the second time with
the builds swapped (copy the other .so over the installed one), and take the geometric mean of the first
other/module and the inverse of the second.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.machinery
import importlib.util
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

NAME = "korvantis.cmds.quotes.kline"


def load_other(path):
    loader = importlib.machinery.ExtensionFileLoader(NAME, path)
    other = importlib.util.module_from_spec(importlib.util.spec_from_file_location(NAME, path, loader=loader))
    loader.exec_module(other)
    sys.modules[NAME] = bench.kline  # the installed build stays the one imports find
    if other.IOpKline is bench.kline.IOpKline:
        sys.exit(f"{path}: is the installed build itself, not a copy")
    return other


def main():
    hits = [r.key for r in bench.build_rows() if r.kind == "hit"]
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("other", help="a copy of another build's extension module")
    parser.add_argument("rows", nargs="*", default=hits, help="hit rows (default: all)")
    parser.add_argument("--rounds", type=int, default=300)
    args = parser.parse_args()
    other = load_other(os.path.abspath(args.other))
    bench.setup()
    other.logger, other.printFrame, other._kline_cache = bench.SILENT, bench.silent_print, bench.CACHE
    rows = {r.key: r for r in bench.build_rows()}
    loop = asyncio.get_event_loop()
    print(f"{'row':14} {'floor':>6}   own µs: {'module':>6} {'other':>6} {'twin':>6}   ratio: {'module':>6} {'other':>6}"
          f"   other/module")
    for key in args.rows:
        if key not in hits:
            sys.exit(f"{key}: not a hit row ({', '.join(hits)})")
        prepared = bench.Prepared(rows[key])
        loop.run_until_complete(bench.check(prepared))
        mine = prepared.calls["module"].__self__
        obj = other.IOpKline()
        obj.symbol, obj.rest, obj.state, obj.ib = mine.symbol, list(mine.rest), mine.state, mine.ib
        prepared.calls["other"] = obj.run
        s = loop.run_until_complete(bench.time_hits(prepared, 100, args.rounds, time.perf_counter_ns))
        floor = s["floor"]
        own = {w: statistics.median(a - f for a, f in zip(s[w], floor)) / 1000 for w in ("module", "other", "twin")}
        print(f"{key:14} {statistics.median(floor) / 1000:6.2f}   own µs: {own['module']:6.2f} {own['other']:6.2f} "
              f"{own['twin']:6.2f}   ratio: {own['module'] / own['twin']:6.2f} {own['other'] / own['twin']:6.2f}"
              f"   {own['other'] / own['module']:.3f}", flush=True)


if __name__ == "__main__":
    main()
