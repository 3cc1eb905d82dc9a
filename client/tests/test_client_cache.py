import pytest

from korvantis.gateway.kline_cache import KlineCache, KlineCacheKey


def bars(n, start=0):
    return [{"close": float(i)} for i in range(start, start + n)]


@pytest.mark.parametrize(
    "make",
    [
        lambda: KlineCache.count_key("AAPL", "day", "none", 100),
        lambda: KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"),
        lambda: KlineCache.intraday_key("AAPL"),
    ],
    ids=["count", "range", "intraday"],
)
def test_equal_arguments_give_equal_hashable_keys(make):
    a, b = make(), make()
    assert isinstance(a, KlineCacheKey)
    assert a == b and hash(a) == hash(b)
    assert {a: 1}[b] == 1


def test_keys_are_frozen():
    key = KlineCache.intraday_key("AAPL")
    with pytest.raises(AttributeError):
        key.symbol = "MSFT"


@pytest.mark.parametrize(
    "a, b",
    [
        # any differing argument separates keys of one kind
        (KlineCache.count_key("AAPL", "day", "none", 100), KlineCache.count_key("MSFT", "day", "none", 100)),
        (KlineCache.count_key("AAPL", "day", "none", 100), KlineCache.count_key("AAPL", "week", "none", 100)),
        (KlineCache.count_key("AAPL", "day", "none", 100), KlineCache.count_key("AAPL", "day", "qfq", 100)),
        (KlineCache.count_key("AAPL", "day", "none", 100), KlineCache.count_key("AAPL", "day", "none", 101)),
        (
            KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"),
            KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-02"),
        ),
        # kinds stay apart even where the remaining fields line up
        (KlineCache.intraday_key("AAPL"), KlineCache.count_key("AAPL", None, None, None)),
        (KlineCache.intraday_key("AAPL"), KlineCache.range_key("AAPL", None, None, None, None)),
        (KlineCache.count_key("AAPL", None, None, None), KlineCache.range_key("AAPL", None, None, None, None)),
    ],
)
def test_different_requests_give_different_keys(a, b):
    assert a != b


def test_get_set_store_the_very_object():
    cache = KlineCache()
    key = KlineCache.count_key("AAPL", "day", "none", 3)
    assert cache.get(key) is None

    records = bars(3)
    assert cache.set(key, records) is None
    assert cache.get(key) is records
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", 3)) is records

    empty = []
    cache.set(key, empty)
    assert cache.get(key) is empty  # an empty list is a hit, not a miss


@pytest.fixture
def filled():
    cache = KlineCache()
    for n in (50, 200, 100):
        cache.set(KlineCache.count_key("AAPL", "day", "none", n), bars(n, start=1000 * n))
    return cache


@pytest.mark.parametrize(
    "count, source_count",
    [
        (30, 50),    # smallest larger entry, not the largest
        (50, 100),   # an equal count is no larger
        (99, 100),
        (150, 200),
        (1, 50),
    ],
)
def test_try_larger_count_cuts_smallest_larger_entry(filled, count, source_count):
    stored = filled.get(KlineCache.count_key("AAPL", "day", "none", source_count))
    got = filled.try_larger_count("AAPL", "day", "none", count)
    assert got == stored[-count:]
    assert type(got) is list and got is not stored
    assert len(stored) == source_count  # the stored entry is left whole


@pytest.mark.parametrize(
    "symbol, period, adjust, count",
    [
        ("AAPL", "day", "none", 200),   # nothing larger than the largest
        ("AAPL", "day", "none", 500),
        ("MSFT", "day", "none", 10),
        ("AAPL", "week", "none", 10),
        ("AAPL", "day", "qfq", 10),
        ("AAPL", "day", "none", 0),
        ("AAPL", "day", "none", -5),
    ],
)
def test_try_larger_count_none_cases(filled, symbol, period, adjust, count):
    assert filled.try_larger_count(symbol, period, adjust, count) is None


def test_try_larger_count_ignores_other_kinds_and_empty_cache():
    cache = KlineCache()
    assert cache.try_larger_count("AAPL", "day", "none", 10) is None
    cache.set(KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"), bars(300))
    cache.set(KlineCache.intraday_key("AAPL"), bars(300))
    assert cache.try_larger_count("AAPL", "day", "none", 10) is None


def test_try_larger_count_from_short_entry_returns_what_it_has():
    cache = KlineCache()
    few = bars(20)  # asked for 500, the source had only 20
    cache.set(KlineCache.count_key("AAPL", "day", "none", 500), few)
    assert cache.try_larger_count("AAPL", "day", "none", 100) == few


def test_caches_are_independent():
    a, b = KlineCache(), KlineCache()
    key = KlineCache.intraday_key("AAPL")
    a.set(key, bars(1))
    assert b.get(key) is None
