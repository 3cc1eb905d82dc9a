"""Machine code a call runs, in instruction-cache lines, from the callgrind files of one benchmark row.

    FOOTPRINT=1 bench/instructions.sh ROW 2000     (keeps each executed instruction's address)
    python3 bench/footprint.py DIR

DIR is the directory bench/instructions.sh prints. For module, twin and floor the table gives, per shared
object, the distinct 64-byte lines of code that hold an executed instruction (an instruction that runs on into
the next line counts in its first). The same path runs on every call, so the lines of all calls are the lines
of one call. When these lines exceed the first-level instruction cache, each of them misses on every call:
compare with the I1 misses of CACHE_SIM=1.
"""

from __future__ import annotations

import collections
import os
import re
import sys

LINE = 64


def lines_by_object(path):
    """{shared object: set of 64-byte line numbers holding an executed instruction} of one callgrind file."""
    names, lines = {}, collections.defaultdict(set)
    obj, addr, after_call = None, 0, False
    with open(path) as f:
        for text in f:
            head = text[:1]
            if head.isdigit() or head in "+-*":
                field = text.split(None, 1)[0]
                if field.startswith("0x"):
                    addr = int(field, 16)
                elif head == "+":
                    addr += int(field[1:])
                elif head == "-":
                    addr -= int(field[1:])
                # "*": the same address as the line before
                if after_call:  # the cost of a call, not an instruction run here
                    after_call = False
                elif obj is not None:
                    lines[obj].add(addr // LINE)
                continue
            if text.startswith("calls="):
                after_call = True
            elif m := re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", text):
                kind, key, name = m.groups()
                if name:
                    names[key] = os.path.basename(name.strip())
                if kind == "ob":
                    obj = names[key]
    return lines


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    seen = {which: lines_by_object(f"{out}/{which}.callgrind") for which in ("module", "twin", "floor")}
    if not any(seen["module"].values()):
        sys.exit(f"{out}: no instruction addresses (run bench/instructions.sh with FOOTPRINT=1)")
    objects = sorted({o for per in seen.values() for o in per}, key=lambda o: -len(seen["module"].get(o, ())))
    print(f"{'distinct 64-byte lines of code run per call':48} {'module':>8} {'twin':>8} {'floor':>8}")
    for o in objects:
        counts = [len(seen[w].get(o, ())) for w in ("module", "twin", "floor")]
        if any(counts):
            print(f"  {o[:46]:46} {counts[0]:8,} {counts[1]:8,} {counts[2]:8,}")
    totals = {w: sum(len(s) for s in per.values()) for w, per in seen.items()}
    print(f"  {'all':46} {totals['module']:8,} {totals['twin']:8,} {totals['floor']:8,}")
    print(f"  above the floor: module {totals['module'] - totals['floor']:,}, twin {totals['twin'] - totals['floor']:,}")


if __name__ == "__main__":
    main()
