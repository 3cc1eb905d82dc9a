"""In-memory cache of bar lists, shared by every request of the process."""

from dataclasses import dataclass

__all__ = ["KlineCache", "KlineCacheKey"]

COUNT = "count"
RANGE = "range"
INTRADAY = "intraday"


@dataclass(frozen=True, slots=True)
class KlineCacheKey:
    """Identity of one cache entry.

    ``kind`` keeps the three request shapes apart; fields a kind does not use stay
    None. Keys say nothing about where the bars came from, so bars stored after
    one data source answer later requests whichever source those would use.
    """

    kind: str
    symbol: object
    period: object = None
    adjust: object = None
    count: object = None
    start: object = None
    end: object = None


class KlineCache:
    """Bar lists by key. Entries never expire; values are stored and returned as given."""

    def __init__(self):
        self._entries = {}

    @staticmethod
    def count_key(symbol, period, adjust, count):
        """Key of the latest ``count`` bars of ``period`` for ``symbol``."""
        return KlineCacheKey(COUNT, symbol, period, adjust, count=count)

    @staticmethod
    def range_key(symbol, period, adjust, start, end):
        """Key of the ``period`` bars of ``symbol`` between ``start`` and ``end``."""
        return KlineCacheKey(RANGE, symbol, period, adjust, start=start, end=end)

    @staticmethod
    def intraday_key(symbol):
        """Key of today's intraday curve of ``symbol``."""
        return KlineCacheKey(INTRADAY, symbol)

    def get(self, key):
        """Return the value stored under ``key``, or None."""
        return self._entries.get(key)

    def set(self, key, records):
        """Store ``records`` itself (not a copy) under ``key``, replacing any earlier value."""
        self._entries[key] = records

    def try_larger_count(self, symbol, period, adjust, count):
        """Answer a count request from a stored count entry with more bars.

        Among the count entries of the same symbol, period and adjust whose count
        is strictly larger than ``count``, the one with the smallest count is cut
        to its last ``count`` records and returned as a new list. None when no
        entry qualifies, and for a ``count`` below 1.
        """
        if count <= 0:
            return None
        best_count, best_records = None, None
        for key, records in self._entries.items():
            if (
                key.kind != COUNT
                or records is None
                or key.symbol != symbol
                or key.period != period
                or key.adjust != adjust
                or not isinstance(key.count, int)
                or key.count <= count
            ):
                continue
            if best_count is None or key.count < best_count:
                best_count, best_records = key.count, records
        if best_count is None:
            return None
        return list(best_records[-count:])
