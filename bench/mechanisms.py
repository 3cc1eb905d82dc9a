"""Own cost by mechanism, from the callgrind files of one benchmark row.

    python3 bench/mechanisms.py DIR [ROUNDS]

DIR is the directory bench/instructions.sh prints (module.callgrind, twin.callgrind, floor.callgrind),
ROUNDS the number of calls it ran (default 2000). Each function's exclusive instructions are put in one
mechanism by its name; the table gives, per run(), what the module and the twin spend above the floor on each.
The extension's own functions count as one mechanism: bodies and runtime layer together.
"""

from __future__ import annotations

import collections
import re
import subprocess
import sys

MECHANISMS = [
    ("the extension's own code (bodies and runtime layer)", r"kline\.cpython|/src/(kline|runtime)/"),
    ("entering Python functions from C (frame push, eval-loop entry, result check)",
     r"_PyEvalFramePushAndInit|_PyEval_Vector|_PyFunction_Vectorcall|_Py_CheckFunctionResult|"
     r"PyObject_Vectorcall\b|_PyThreadState_PushFrame|method_vectorcall"),
    ("the outer await's StopIteration (made, fetched, freed)",
     r"StopIteration|FetchStopIteration|PyErr_GetHandled|PyType_GenericAlloc|PyTuple_Pack"),
    ("bytecode interpretation", r"_PyEval_EvalFrameDefault"),
    ("thread-state look-ups of the shared interpreter", r"tls_get_addr"),
]
OTHER = "object protocol, dicts, strings, allocation"


def exclusive(path, rounds):
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", path],
                         capture_output=True, text=True, check=True).stdout
    per = collections.defaultdict(float)
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+) \([^)]*\)\s+(.*)$", line)
        if not m or "PROGRAM TOTALS" in m.group(2) or "events annotated" in m.group(2):
            continue
        per[m.group(2).strip()] += int(m.group(1).replace(",", "")) / rounds
    return per


def mechanism(name):
    return next((label for label, pattern in MECHANISMS if re.search(pattern, name)), OTHER)


def main():
    directory = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    files = [exclusive(f"{directory}/{which}.callgrind", rounds) for which in ("module", "twin", "floor")]
    totals = collections.defaultdict(lambda: [0.0, 0.0, 0.0])
    for i, per in enumerate(files):
        for name, n in per.items():
            totals[mechanism(name)][i] += n
    print(f"{'mechanism':78} {'module - floor':>15} {'twin - floor':>13}")
    for label, (m, t, f) in sorted(totals.items(), key=lambda kv: kv[1][2] - kv[1][0]):
        print(f"{label:78} {m - f:15,.0f} {t - f:13,.0f}")
    m, t, f = (sum(v[i] for v in totals.values()) for i in range(3))
    print(f"{'own cost':78} {m - f:15,.0f} {t - f:13,.0f}")


if __name__ == "__main__":
    main()
