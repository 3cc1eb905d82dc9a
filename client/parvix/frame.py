"""Printing data frames as terminal tables."""

import sys

__all__ = ["printFrame"]


def printFrame(df, title):
    """Print ``title`` on a line of its own, then every row of ``df`` as a table."""
    out = sys.stdout
    print(title, file=out)
    if df.empty:
        print("(no rows)", file=out)
    else:
        print(df.to_string(), file=out)
