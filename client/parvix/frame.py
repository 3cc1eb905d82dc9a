"""Printing data frames as terminal tables."""

import os
import sys

__all__ = ["printFrame", "discard_stdout", "stdout_closed"]

#: Decimals of a float column: the fewest in this range that show every value.
MIN_DECIMALS = 2
MAX_DECIMALS = 6
MISSING = "-"

_stdout_closed = False


def printFrame(df, title):
    """Print ``title`` on a line of its own, then every row of ``df`` as a table.

    The table has no index column; each float column shows one number of
    decimals for all its values, and date-times drop seconds that are all zero.
    When the reader of standard output has gone (``| head``), the rest of the
    output is discarded quietly; see ``stdout_closed``.
    """
    out = sys.stdout
    table = "(no rows)" if df.empty else _table(df)
    try:
        out.write(f"{title}\n{table}\n")
        out.flush()
    except BrokenPipeError:
        discard_stdout()


def discard_stdout():
    """Send everything still to be written to standard output to the null device."""
    global _stdout_closed
    _stdout_closed = True
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)


def stdout_closed():
    """True once a write to standard output has found its reader gone."""
    return _stdout_closed


def _table(df):
    # pandas and numpy on first use: importing this module needs neither
    import pandas as pd

    texts = {name: _texts(df[name]) for name in df.columns}
    return pd.DataFrame(texts).to_string(index=False)


def _texts(column):
    import numpy as np
    import pandas as pd

    if pd.api.types.is_float_dtype(column.dtype):
        values = column.astype("float64").to_numpy(na_value=np.nan)
        decimals = _decimals(values[np.isfinite(values)])
        return [MISSING if np.isnan(v) else f"{v:.{decimals}f}" for v in values]
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        times = column.dt
        if ((times.hour == 0) & (times.minute == 0) & (times.second == 0)).all():
            layout = "%Y-%m-%d"
        elif ((times.second == 0) & (times.microsecond == 0)).all():
            layout = "%Y-%m-%d %H:%M"
        else:
            layout = "%Y-%m-%d %H:%M:%S"
        return times.strftime(layout).fillna(MISSING).tolist()
    return column.tolist()


def _decimals(values):
    import numpy as np

    for decimals in range(MIN_DECIMALS, MAX_DECIMALS):
        error = np.abs(values - np.round(values, decimals))
        if (error <= 1e-7 * np.maximum(1.0, np.abs(values))).all():
            return decimals
    return MAX_DECIMALS
