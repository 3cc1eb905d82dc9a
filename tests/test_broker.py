"""The broker requests: latest bars, date range and intraday curve, with the bar records and the cache."""

from __future__ import annotations

import asyncio
import datetime as dt
import math
import types
import zoneinfo

import pandas as pd
import pytest
from ib_async import BarDataList, Stock

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, minute_bars, run

KlineCache = kline.KlineCache
STOCK = Stock("AAPL", "SMART", "USD")
ARROW = "\u2192"
RECORD_KEYS = ["date", "open", "high", "low", "close", "volume", "average", "barCount"]
TODAY = dt.date(2025, 7, 15)


@pytest.fixture(autouse=True)
def quiet(logs, printed):
    """Every test records log lines and tables instead of writing them to the terminal."""
    return logs, printed


def request_keywords(end, duration, bar_size, what):
    return [
        ("endDateTime", end),
        ("durationStr", duration),
        ("barSizeSetting", bar_size),
        ("whatToShow", what),
        ("useRTH", True),
        ("keepUpToDate", False),
        ("timeout", 60),
    ]


def assert_one_request(ib, contract, keywords):
    assert len(ib.calls) == 1
    args, kwargs = ib.calls[0]
    assert len(args) == 1 and args[0] is contract
    assert list(kwargs.items()) == keywords
    assert kwargs["useRTH"] is True and kwargs["keepUpToDate"] is False
    assert type(kwargs["timeout"]) is int


def assert_records_match(records, bars):
    """Each record holds the fields of its bar object, under the broker's keys, in order."""
    assert len(records) == len(bars)
    for record, bar in zip(records, bars):
        assert list(record) == RECORD_KEYS
        for key in RECORD_KEYS[1:]:
            assert record[key] == getattr(bar, key)


class NoBrokerKline(kline.IOpKline):
    """A command whose broker client must not be read."""

    @property
    def ib(self):
        raise AssertionError("the broker client was read")


def command_without_broker(symbol="AAPL"):
    obj = NoBrokerKline()
    obj.symbol = symbol
    obj.rest = []
    obj.state = FakeState()
    return obj


class FrozenDatetime(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return dt.datetime(TODAY.year, TODAY.month, TODAY.day, 10, 0, 0)


@pytest.fixture
def frozen_today(monkeypatch):
    """The module's clock reads 2025-07-15 10:00 local time."""
    monkeypatch.setattr(kline, "datetime", types.SimpleNamespace(datetime=FrozenDatetime, timedelta=dt.timedelta))
    return TODAY


# =====================================================================
# latest bars (_kline)
# =====================================================================

# words, period, count, adjust, whatToShow, barSizeSetting, durationStr
WORD_LISTS = [
    ([], "day", 250, "none", "TRADES", "1 day", "350 D"),
    (["day", "100"], "day", 100, "none", "TRADES", "1 day", "140 D"),
    (["day", "261"], "day", 261, "none", "TRADES", "1 day", "2 Y"),
    (["5m", "200", "adj"], "5m", 200, "adj", "ADJUSTED_LAST", "5 mins", "1 D"),
    (["1m"], "1m", 120, "none", "TRADES", "1 min", "1 D"),
    (["15m"], "15m", 130, "none", "TRADES", "15 mins", "2 D"),
    (["30m"], "30m", 130, "none", "TRADES", "30 mins", "3 D"),
    (["1h"], "1h", 130, "none", "TRADES", "1 hour", "6 D"),
    (["week"], "week", 156, "none", "TRADES", "1 week", "4 Y"),
    (["month"], "month", 60, "none", "TRADES", "1 month", "5 Y"),
    (["year", "forward"], "year", 120, "forward", "ADJUSTED_LAST", "1 month", "10 Y"),
    (["d"], "d", 100, "none", "TRADES", "1 day", "100 D"),
    (["w"], "w", 100, "none", "TRADES", "1 week", "2 Y"),
    (["hour"], "hour", 100, "none", "TRADES", "1 hour", "5 D"),
    (["100", "day"], "day", 100, "day", "TRADES", "1 day", "140 D"),
    (["adj", "100"], "day", 250, "adj", "ADJUSTED_LAST", "1 day", "350 D"),
    # further word lists read by the same rules
    (["Day", "100"], "day", 250, "Day", "TRADES", "1 day", "350 D"),
    (["2.5"], "day", 250, "2.5", "TRADES", "1 day", "350 D"),
    (["+20"], "day", 20, "none", "TRADES", "1 day", "28 D"),
    (["day", "1_000"], "day", 1000, "none", "TRADES", "1 day", "4 Y"),
    (["forward"], "day", 250, "forward", "ADJUSTED_LAST", "1 day", "350 D"),
    (["day", "100", "adj", "extra", "words"], "day", 100, "adj", "ADJUSTED_LAST", "1 day", "140 D"),
    (["day", "100", "Adj"], "day", 100, "Adj", "TRADES", "1 day", "140 D"),
    (["1d", "30"], "1d", 30, "none", "TRADES", "1 day", "30 D"),
    (["1mo"], "1mo", 100, "none", "TRADES", "1 month", "9 Y"),
    (["m", "12"], "m", 12, "none", "TRADES", "1 month", "360 D"),
    (["y", "13"], "y", 13, "none", "TRADES", "1 month", "2 Y"),
    (["minute"], "minute", 100, "none", "TRADES", "1 min", "1 D"),
    (["\u0661\u0660\u0660"], "day", 100, "none", "TRADES", "1 day", "140 D"),  # int() reads Arabic-Indic digits
    (["day", " 7\t"], "day", 7, "none", "TRADES", "1 day", "10 D"),  # and strips white space
    # words with a letter are no integer, in any script
    (["day", "0x10"], "day", 250, "0x10", "TRADES", "1 day", "350 D"),
    (["day", "1e3"], "day", 250, "1e3", "TRADES", "1 day", "350 D"),
    (["day", "12\u00e9"], "day", 250, "12\u00e9", "TRADES", "1 day", "350 D"),
    (["week", "52", "forward"], "week", 52, "forward", "ADJUSTED_LAST", "1 week", "2 Y"),
]


@pytest.mark.parametrize("words, period, count, adjust, what, bar_size, duration", WORD_LISTS)
def test_kline_request_values_for_the_word_lists(logs, printed, cache, words, period, count, adjust, what, bar_size, duration):
    answer = daily_bars(300)
    ib = FakeIB(answer)
    obj = make_command("AAPL", words, ib=ib)

    result = run(obj._kline(STOCK, words))

    assert_one_request(ib, STOCK, request_keywords("", duration, bar_size, what))
    kept = min(count, len(answer))
    assert list(result) == ["symbol", "period", "count", "adjust", "bars"]
    assert result["symbol"] == "AAPL"
    assert result["period"] == period
    assert result["adjust"] == adjust
    assert result["count"] == kept
    assert cache.get(KlineCache.count_key("AAPL", period, adjust, count)) is result["bars"]
    assert_records_match(result["bars"], answer[-kept:])
    assert logs.lines == [
        ("info", f"[AAPL] kline: period={period} ({bar_size}), count={count}, duration={duration}, what={what}")
    ]
    suffix = " (adjusted)" if adjust in ("adj", "forward") else ""
    assert printed.titles == [f"AAPL {period} ({kept} bars){suffix}"]


def test_kline_worked_example_day_100(logs, printed, cache):
    answer = daily_bars(150)
    ib = FakeIB(answer)
    obj = make_command("AAPL", ["day", "100"], ib=ib)

    result = run(obj._kline(STOCK, ["day", "100"]))

    assert logs.lines == [("info", "[AAPL] kline: period=day (1 day), count=100, duration=140 D, what=TRADES")]
    assert printed.titles == ["AAPL day (100 bars)"]
    assert result["count"] == 100 and "cached" not in result and "source" not in result
    assert [r["date"] for r in result["bars"]] == [b.date for b in answer[50:]]
    frame, _ = printed.calls[0]
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == RECORD_KEYS
    assert len(frame) == 100


def test_kline_accepts_the_brokers_bar_list_type(printed, cache):
    answer = BarDataList()
    answer.extend(daily_bars(12))
    obj = make_command("AAPL", ["day", "10"], ib=FakeIB(answer))

    result = run(obj._kline(STOCK, ["day", "10"]))

    assert result["count"] == 10
    assert_records_match(result["bars"], answer[2:])


# ---- trimming by slice semantics ----

BIG = 10**30


@pytest.mark.parametrize(
    "n_bars, count_word, kept, duration",
    [
        (150, "100", slice(50, None), "140 D"),
        (97, "100", slice(0, None), "140 D"),
        (5, "0", slice(0, None), "0 D"),
        (5, "-2", slice(2, None), "-2 D"),
        (5, "-5", slice(5, None), "-7 D"),
        (5, "-9", slice(9, None), "-12 D"),
        (5, str(BIG), slice(0, None), f"{math.ceil(math.ceil(BIG * 86400 * 1.4 / 86400) / 365)} Y"),
        (5, str(-BIG), slice(BIG, None), f"{math.ceil(-BIG * 86400 * 1.4 / 86400)} D"),
    ],
)
def test_kline_keeps_the_last_count_bars_by_slice_semantics(logs, printed, cache, n_bars, count_word, kept, duration):
    answer = daily_bars(n_bars)
    ib = FakeIB(answer)
    words = ["day", count_word]
    obj = make_command("AAPL", words, ib=ib)

    result = run(obj._kline(STOCK, words))

    expected = answer[kept]
    assert ib.calls[0][1]["durationStr"] == duration
    assert result["count"] == len(expected)
    assert_records_match(result["bars"], expected)
    assert [r["date"] for r in result["bars"]] == [b.date for b in expected]
    assert printed.titles == [f"AAPL day ({len(expected)} bars)"]
    assert len(printed.calls[0][0]) == len(expected)
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", int(count_word))) is result["bars"]


# ---- cache ----


@pytest.mark.parametrize("stored_len", [0, 80, 100, 130])
def test_kline_exact_cache_hit(logs, printed, cache, stored_len):
    stored = [{"date": dt.date(2024, 1, 1) + dt.timedelta(days=i), "close": float(i)} for i in range(stored_len)]
    cache.set(KlineCache.count_key("AAPL", "day", "none", 100), stored)
    obj = command_without_broker()

    result = run(obj._kline(STOCK, ["day", "100"]))

    assert list(result) == ["symbol", "period", "count", "adjust", "bars", "cached"]
    assert result["symbol"] == "AAPL" and result["period"] == "day" and result["adjust"] == "none"
    assert result["count"] == stored_len
    assert result["bars"] is stored
    assert result["cached"] is True
    assert logs.lines == [("info", "[AAPL] kline exact cache hit: day 100 none")]
    assert printed.calls == []


def test_kline_larger_count_hit_is_stored_under_the_exact_key(logs, printed, cache):
    larger = [{"date": dt.date(2024, 1, 1) + dt.timedelta(days=i), "close": float(i)} for i in range(150)]
    cache.set(KlineCache.count_key("AAPL", "day", "none", 150), larger)
    obj = command_without_broker()

    first = run(obj._kline(STOCK, ["day", "100"]))

    assert list(first) == ["symbol", "period", "count", "adjust", "bars", "cached"]
    assert first["count"] == 100 and first["cached"] is True
    assert first["bars"] == larger[-100:]
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", 100)) is first["bars"]
    assert logs.lines == [("info", "[AAPL] kline larger-cache hit: day 100 none")]
    assert printed.calls == []

    second = run(obj._kline(STOCK, ["day", "100"]))

    assert second["bars"] is first["bars"]
    assert second["cached"] is True
    assert logs.lines[-1] == ("info", "[AAPL] kline exact cache hit: day 100 none")


class StubCache:
    """A cache that misses exactly and answers try_larger_count with a given list."""

    def __init__(self, larger):
        self.larger = larger
        self.calls = []

    def get(self, key):
        self.calls.append(("get", key))
        return None

    def try_larger_count(self, *args, **kwargs):
        self.calls.append(("try_larger_count", args, kwargs))
        return self.larger

    def set(self, key, records):
        self.calls.append(("set", key, records))


@pytest.mark.parametrize("larger_len", [0, 40, 120])
def test_kline_larger_count_list_is_used_as_the_cache_gives_it(monkeypatch, logs, printed, larger_len):
    larger = [{"close": float(i)} for i in range(larger_len)]
    stub = StubCache(larger)
    monkeypatch.setattr(kline, "_kline_cache", stub)
    obj = command_without_broker()

    result = run(obj._kline(STOCK, ["w", "100", "adj"]))

    key = KlineCache.count_key("AAPL", "w", "adj", 100)
    assert stub.calls[0] == ("get", key)
    assert stub.calls[1] == ("try_larger_count", ("AAPL", "w", "adj", 100), {})
    assert stub.calls[2][0] == "set" and stub.calls[2][1] == key and stub.calls[2][2] is larger
    assert len(stub.calls) == 3
    assert result["bars"] is larger and result["count"] == larger_len and result["cached"] is True
    assert logs.lines == [("info", "[AAPL] kline larger-cache hit: w 100 adj")]


class HitCache(StubCache):
    """A cache whose exact look-up answers with a given list."""

    def get(self, key):
        self.calls.append(("get", key))
        return self.larger


def test_kline_exact_hit_asks_nothing_more_of_the_cache(monkeypatch, logs, printed):
    stored = [{"close": 1.0}]
    stub = HitCache(stored)
    monkeypatch.setattr(kline, "_kline_cache", stub)

    result = run(command_without_broker()._kline(STOCK, ["5m", "1", "forward"]))

    assert stub.calls == [("get", KlineCache.count_key("AAPL", "5m", "forward", 1))]
    assert result["bars"] is stored and result["count"] == 1


def test_kline_alias_entries_are_apart_from_the_canonical_word(logs, printed, cache):
    cache.set(KlineCache.count_key("AAPL", "week", "none", 100), [{"close": 1.0}])
    ib = FakeIB(daily_bars(5))
    obj = make_command("AAPL", ["w", "100"], ib=ib)

    result = run(obj._kline(STOCK, ["w", "100"]))

    assert len(ib.calls) == 1
    assert "cached" not in result and result["period"] == "w"
    assert cache.get(KlineCache.count_key("AAPL", "w", "none", 100)) is result["bars"]


def test_kline_cache_is_keyed_by_the_commands_symbol_at_call_time(printed, cache):
    ib = FakeIB(daily_bars(3))
    obj = make_command("MSFT", ["day", "3"], ib=ib)

    result = run(obj._kline(STOCK, ["day", "3"]))

    assert result["symbol"] == "MSFT"
    assert cache.get(KlineCache.count_key("MSFT", "day", "none", 3)) is result["bars"]
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", 3)) is None


# ---- failures ----


@pytest.mark.parametrize("answer", [None, [], BarDataList()])
def test_kline_no_data(logs, printed, cache, answer):
    obj = make_command("AAPL", ["day", "100"], ib=FakeIB(answer))

    result = run(obj._kline(STOCK, ["day", "100"]))

    assert list(result.items()) == [("error", "No data returned"), ("symbol", "AAPL")]
    assert logs.lines == [
        ("info", "[AAPL] kline: period=day (1 day), count=100, duration=140 D, what=TRADES"),
        ("error", "[AAPL] No data returned"),
    ]
    assert printed.calls == []
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", 100)) is None


@pytest.mark.parametrize(
    "words, error",
    [
        ([5], TypeError),  # a word that is not text reaches _is_period
        (["day", None], TypeError),  # int(None) raises TypeError, which is not swallowed
        (["day", "100", ["adj"]], TypeError),  # an unhashable adjust word
    ],
)
def test_kline_words_that_are_not_text(printed, cache, words, error):
    ib = FakeIB(daily_bars(3))
    obj = make_command("AAPL", words, ib=ib)
    with pytest.raises(error):
        run(obj._kline(STOCK, words))
    assert ib.calls == []
    assert printed.calls == []


def test_kline_reads_an_integer_word_and_any_adjust_object(printed, cache):
    words = ["day", 7, 5]
    obj = make_command("AAPL", words, ib=FakeIB(daily_bars(10)))

    result = run(obj._kline(STOCK, words))

    assert result["count"] == 7 and result["adjust"] == 5
    assert obj.ib.calls[0][1]["whatToShow"] == "TRADES"
    assert cache.get(KlineCache.count_key("AAPL", "day", 5, 7)) is result["bars"]


@pytest.mark.parametrize(
    "name, value, words, expected",
    [
        ("PERIOD_DEFAULT_COUNT", {"day": 10}, [], {"durationStr": "14 D"}),
        ("DURATION_FACTOR", {"day": 2.0}, ["day", "100"], {"durationStr": "200 D"}),
        ("BAR_SECONDS", {"1 day": 43200}, ["day", "100"], {"durationStr": "70 D"}),
        ("PERIOD_MAP", {"day": "1 day", "fortnight": "2 weeks"}, ["fortnight", "3"], {"barSizeSetting": "2 weeks"}),
        ("ADJUST_KEYWORDS", {"raw"}, ["day", "100", "raw"], {"whatToShow": "ADJUSTED_LAST"}),
        ("ADJUST_KEYWORDS", {"raw"}, ["day", "100", "adj"], {"whatToShow": "TRADES"}),
        ("_calc_duration", lambda days: f"{days} days", ["day", "100"], {"durationStr": "140 days"}),
    ],
)
def test_kline_reads_the_module_tables_and_helpers_at_each_call(
    monkeypatch, printed, cache, name, value, words, expected
):
    monkeypatch.setattr(kline, name, value)
    ib = FakeIB(daily_bars(3))

    run(make_command("AAPL", words, ib=ib)._kline(STOCK, words))

    sent = ib.calls[0][1]
    for key, wanted in expected.items():
        assert sent[key] == wanted


def test_broker_frames_go_through_the_modules_time_zone_step(monkeypatch, printed, cache):
    seen = []

    def strip(df):
        seen.append(df)
        return df.assign(extra=1)

    monkeypatch.setattr(kline, "_strip_tz", strip)
    result = run(make_command("AAPL", [], ib=FakeIB(daily_bars(2)))._kline(STOCK, ["day", "2"]))

    assert len(seen) == 1 and list(seen[0].columns) == RECORD_KEYS
    assert printed.calls[0][0] is not seen[0] and "extra" in printed.calls[0][0]
    assert list(result["bars"][0]) == RECORD_KEYS + ["extra"]


# =====================================================================
# date range (_history)
# =====================================================================

# words, start, end, period, adjust, what, barSizeSetting, durationStr, title
RANGES = [
    (
        ["2025-01-01", "2025-06-01", "day"],
        "2025-01-01", "2025-06-01", "day", "none", "TRADES", "1 day", "151 D",
        "AAPL day 2025-01-01 ~ 2025-06-01",
    ),
    (
        ["2024-01-01", "2025-06-01"],
        "2024-01-01", "2025-06-01", "day", "none", "TRADES", "1 day", "2 Y",
        "AAPL day 2024-01-01 ~ 2025-06-01",
    ),
    (
        ["2024-01-01", "2024-12-31"],
        "2024-01-01", "2024-12-31", "day", "none", "TRADES", "1 day", "365 D",
        "AAPL day 2024-01-01 ~ 2024-12-31",
    ),
    (
        ["2024-01-01", "2025-01-01"],
        "2024-01-01", "2025-01-01", "day", "none", "TRADES", "1 day", "2 Y",
        "AAPL day 2024-01-01 ~ 2025-01-01",
    ),
    (
        ["2025-01-01"],
        "2025-01-01", "2025-07-15", "day", "none", "TRADES", "1 day", "195 D",
        "AAPL day 2025-01-01 ~ 2025-07-15",
    ),
    (
        ["yesterday"],
        "2025-07-14", "2025-07-15", "day", "none", "TRADES", "1 day", "1 D",
        "AAPL day 2025-07-14 ~ 2025-07-15",
    ),
    (
        ["2025-01-01", "adj"],
        "2025-01-01", "2025-07-15", "day", "adj", "ADJUSTED_LAST", "1 day", "195 D",
        "AAPL day 2025-01-01 ~ 2025-07-15 (adjusted)",
    ),
    (
        ["2025-01-01", "day", "2025-06-01"],
        "2025-01-01", "2025-07-15", "day", "2025-06-01", "TRADES", "1 day", "195 D",
        "AAPL day 2025-01-01 ~ 2025-07-15",
    ),
    (
        ["2025-01-01", "2025-03-01", "2025-06-01"],
        "2025-01-01", "2025-03-01", "day", "2025-06-01", "TRADES", "1 day", "59 D",
        "AAPL day 2025-01-01 ~ 2025-03-01",
    ),
    (
        ["2025-01-01", "2025-06-01", "w"],
        "2025-01-01", "2025-06-01", "w", "none", "TRADES", "1 week", "151 D",
        "AAPL w 2025-01-01 ~ 2025-06-01",
    ),
    (
        ["2025-01-01", "2025-06-01", "month", "forward", "extra", "words"],
        "2025-01-01", "2025-06-01", "month", "forward", "ADJUSTED_LAST", "1 month", "151 D",
        "AAPL month 2025-01-01 ~ 2025-06-01 (adjusted)",
    ),
    (
        ["2025-01-01", "2025-06-01", "Day"],
        "2025-01-01", "2025-06-01", "day", "Day", "TRADES", "1 day", "151 D",
        "AAPL day 2025-01-01 ~ 2025-06-01",
    ),
    (
        ["2025-01-01", "2030-01-01", "5m"],  # an end after today goes to the broker unchanged
        "2025-01-01", "2030-01-01", "5m", "none", "TRADES", "5 mins", "6 Y",
        "AAPL 5m 2025-01-01 ~ 2030-01-01",
    ),
    (
        ["2024-12-31", "today", "1h", "adj"],
        "2024-12-31", "2025-07-15", "1h", "adj", "ADJUSTED_LAST", "1 hour", "196 D",
        "AAPL 1h 2024-12-31 ~ 2025-07-15 (adjusted)",
    ),
]


@pytest.mark.parametrize("words, start, end, period, adjust, what, bar_size, duration, title", RANGES)
def test_history_request_values(
    logs, printed, cache, frozen_today, words, start, end, period, adjust, what, bar_size, duration, title
):
    answer = daily_bars(40, start=dt.date(2023, 6, 1))
    ib = FakeIB(answer)
    obj = make_command("AAPL", words, ib=ib)

    result = run(obj._history(STOCK, words))

    end_date = dt.date.fromisoformat(end)
    assert_one_request(ib, STOCK, request_keywords(end_date, duration, bar_size, what))
    assert type(ib.calls[0][1]["endDateTime"]) is dt.date
    assert list(result.items()) == [
        ("symbol", "AAPL"),
        ("period", period),
        ("start", start),
        ("end", end),
        ("adjust", adjust),
        ("bars", result["bars"]),
    ]
    assert cache.get(KlineCache.range_key("AAPL", period, adjust, start, end)) is result["bars"]
    # every bar the broker answered is kept, in its order, also those before the start
    assert_records_match(result["bars"], answer)
    assert [r["date"] for r in result["bars"]] == [b.date for b in answer]
    assert logs.lines == [
        ("info", f"[AAPL] history: {start} {ARROW} {end}, period={period} ({bar_size}), duration={duration}, what={what}")
    ]
    assert printed.titles == [title]


def test_history_log_line_uses_the_rightwards_arrow(logs, printed, cache):
    obj = make_command("AAPL", [], ib=FakeIB(daily_bars(3)))
    run(obj._history(STOCK, ["2025-01-01", "2025-06-01", "day"]))
    assert logs.lines[0][1] == (
        "[AAPL] history: 2025-01-01 \u2192 2025-06-01, period=day (1 day), duration=151 D, what=TRADES"
    )


@pytest.mark.parametrize(
    "words, start, end",
    [
        (["today"], "2025-07-15", "2025-07-15"),
        (["2025-06-01", "2025-01-01"], "2025-06-01", "2025-01-01"),
        (["2025-01-01", "2025-01-01", "day"], "2025-01-01", "2025-01-01"),
        (["2030-01-01"], "2030-01-01", "2025-07-15"),
        (["today", "yesterday"], "2025-07-15", "2025-07-14"),
    ],
)
def test_history_refuses_a_range_whose_start_is_not_before_its_end(logs, printed, frozen_today, words, start, end):
    obj = command_without_broker()

    result = run(obj._history(STOCK, words))

    assert list(result.items()) == [("error", "Start must be before end"), ("start", start), ("end", end)]
    assert logs.lines == [("error", f"Start must be before end: {start} >= {end}")]
    assert kline._kline_cache is None  # no cache access
    assert printed.calls == []


ARABIC_DATE = "\u0662\u0660\u0662\u0665-\u0660\u0661-\u0660\u0665"


@pytest.mark.parametrize(
    "words",
    [
        ["2025-02-30"],
        ["2025-13-01"],
        ["2025-01-01", "2025-02-30"],
        ["2025-01-01", "2025-13-45", "day"],
        ["2025-01-05\n"],
        [ARABIC_DATE],
        ["2025-01-01", ARABIC_DATE],
    ],
)
def test_history_date_shaped_non_dates_raise_value_error_before_anything_else(logs, printed, words):
    obj = command_without_broker()
    with pytest.raises(ValueError):
        run(obj._history(STOCK, words))
    assert logs.records == []
    assert kline._kline_cache is None
    assert printed.calls == []


def test_history_cache_hit_logs_both_lines_and_leaves_the_broker_alone(logs, printed, cache):
    words = ["2025-01-01", "2025-06-01", "day"]
    first = run(make_command("AAPL", words, ib=FakeIB(daily_bars(5)))._history(STOCK, words))
    logs.records.clear()

    second = run(command_without_broker()._history(STOCK, words))

    assert list(second.items()) == [
        ("symbol", "AAPL"),
        ("period", "day"),
        ("start", "2025-01-01"),
        ("end", "2025-06-01"),
        ("adjust", "none"),
        ("bars", first["bars"]),
        ("cached", True),
    ]
    assert second["bars"] is first["bars"]
    assert logs.lines == [
        ("info", f"[AAPL] history: 2025-01-01 {ARROW} 2025-06-01, period=day (1 day), duration=151 D, what=TRADES"),
        ("info", "[AAPL] history cache hit: 2025-01-01~2025-06-01 day none"),
    ]
    assert len(printed.calls) == 1


def test_history_stored_empty_list_is_a_hit(logs, printed, cache):
    stored = []
    cache.set(KlineCache.range_key("AAPL", "w", "adj", "2025-01-01", "2025-06-01"), stored)

    result = run(command_without_broker()._history(STOCK, ["2025-01-01", "2025-06-01", "w", "adj"]))

    assert result["bars"] is stored and result["cached"] is True
    assert logs.lines[-1] == ("info", "[AAPL] history cache hit: 2025-01-01~2025-06-01 w adj")
    assert printed.calls == []


def test_history_only_the_exact_range_is_a_hit(printed, cache):
    cache.set(KlineCache.range_key("AAPL", "day", "none", "2024-01-01", "2025-12-31"), [{"close": 1.0}])
    cache.set(KlineCache.range_key("AAPL", "week", "none", "2025-01-01", "2025-06-01"), [{"close": 2.0}])
    ib = FakeIB(daily_bars(3))

    result = run(make_command("AAPL", [], ib=ib)._history(STOCK, ["2025-01-01", "2025-06-01", "w"]))

    assert len(ib.calls) == 1 and "cached" not in result


@pytest.mark.parametrize("answer", [None, []])
def test_history_no_data_in_range(logs, printed, cache, answer):
    words = ["2025-01-01", "2025-06-01"]
    obj = make_command("AAPL", words, ib=FakeIB(answer))

    result = run(obj._history(STOCK, words))

    assert list(result.items()) == [
        ("error", "No data in range"),
        ("symbol", "AAPL"),
        ("start", "2025-01-01"),
        ("end", "2025-06-01"),
    ]
    assert logs.lines[-1] == ("error", f"[AAPL] No data in range 2025-01-01 {ARROW} 2025-06-01")
    assert len(logs.lines) == 2
    assert cache.get(KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01")) is None
    assert printed.calls == []


@pytest.mark.parametrize(
    "words, error",
    [([dt.date(2025, 1, 1)], TypeError), (["2025-01-01", 5], TypeError), ([], IndexError)],
)
def test_history_words_that_cannot_be_read(printed, words, error):
    obj = command_without_broker()
    with pytest.raises(error):
        run(obj._history(STOCK, words))


# =====================================================================
# intraday (_intraday)
# =====================================================================


def test_intraday_fresh_curve(logs, printed, cache):
    answer = minute_bars(400)
    ib = FakeIB(answer)
    obj = make_command("AAPL", ["intraday"], ib=ib)

    result = run(obj._intraday(STOCK))

    assert_one_request(ib, STOCK, request_keywords("", "1 D", "1 min", "TRADES"))
    assert list(result) == ["symbol", "type", "bars", "source"]
    assert result["symbol"] == "AAPL" and result["type"] == "intraday" and result["source"] == "ibkr"
    assert cache.get(KlineCache.intraday_key("AAPL")) is result["bars"]
    assert_records_match(result["bars"], answer)  # no trimming
    assert logs.lines == [("info", "[AAPL] intraday")]
    assert printed.titles == ["AAPL Intraday"]
    assert len(printed.calls[0][0]) == 400


@pytest.mark.parametrize("stored", [[], [{"date": dt.datetime(2025, 1, 2, 9, 30), "close": 1.0}]])
def test_intraday_cache_hit(logs, printed, cache, stored):
    cache.set(KlineCache.intraday_key("AAPL"), stored)

    result = run(command_without_broker()._intraday(STOCK))

    assert list(result.items()) == [("symbol", "AAPL"), ("type", "intraday"), ("bars", stored), ("source", "cache")]
    assert result["bars"] is stored
    assert logs.lines == [("info", "[AAPL] intraday"), ("info", "[AAPL] intraday cache hit")]
    assert printed.calls == []


@pytest.mark.parametrize("answer", [None, []])
def test_intraday_no_data(logs, printed, cache, answer):
    obj = make_command("AAPL", [], ib=FakeIB(answer))

    result = run(obj._intraday(STOCK))

    assert list(result.items()) == [("error", "No intraday data"), ("symbol", "AAPL")]
    assert logs.lines == [("info", "[AAPL] intraday"), ("error", "[AAPL] No intraday data")]
    assert printed.calls == []
    assert cache.get(KlineCache.intraday_key("AAPL")) is None


def test_intraday_takes_its_contract_by_name(printed, cache):
    ib = FakeIB(minute_bars(2))
    result = run(make_command("AAPL", [], ib=ib)._intraday(contract=STOCK))
    assert result["source"] == "ibkr" and ib.calls[0][0] == (STOCK,)


# =====================================================================
# bar records
# =====================================================================


def test_daily_records_keep_calendar_dates(printed, cache):
    answer = daily_bars(3)
    result = run(make_command("AAPL", [], ib=FakeIB(answer))._kline(STOCK, ["day", "3"]))
    for record, bar in zip(result["bars"], answer, strict=True):
        assert list(record) == RECORD_KEYS
        assert type(record["date"]) is dt.date
        assert record["date"] == bar.date


@pytest.mark.parametrize("tz", ["US/Eastern", "UTC", "Asia/Tokyo", "Etc/GMT+5", "Australia/Lord_Howe"])
@pytest.mark.parametrize("mode", ["intraday", "count", "range"])
def test_zoned_bar_times_lose_the_zone_and_keep_the_wall_clock(printed, cache, tz, mode):
    answer = minute_bars(3, tz=tz)
    obj = make_command("AAPL", [], ib=FakeIB(answer))
    if mode == "intraday":
        result = run(obj._intraday(STOCK))
    elif mode == "count":
        result = run(obj._kline(STOCK, ["1m", "3"]))
    else:
        result = run(obj._history(STOCK, ["2025-01-01", "2025-01-03", "1m"]))

    times = [record["date"] for record in result["bars"]]
    assert times == [dt.datetime(2025, 1, 2, 9, 30), dt.datetime(2025, 1, 2, 9, 31), dt.datetime(2025, 1, 2, 9, 32)]
    assert all(t.tzinfo is None for t in times)
    frame, _ = printed.calls[0]
    assert frame["date"].dt.tz is None
    assert frame["date"].iloc[0] == pd.Timestamp("2025-01-02 09:30")
    assert_records_match(result["bars"], answer)


# ---- print before store ----


@pytest.mark.parametrize(
    "call, key",
    [
        (lambda obj: obj._kline(STOCK, ["day", "3"]), KlineCache.count_key("AAPL", "day", "none", 3)),
        (
            lambda obj: obj._history(STOCK, ["2025-01-01", "2025-06-01"]),
            KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"),
        ),
        (lambda obj: obj._intraday(STOCK), KlineCache.intraday_key("AAPL")),
    ],
    ids=["kline", "history", "intraday"],
)
def test_a_failing_print_stores_nothing_and_the_next_request_asks_again(printed, cache, call, key):
    ib = FakeIB(minute_bars(3))
    obj = make_command("AAPL", [], ib=ib)
    failure = RuntimeError("terminal gone")
    printed.fail = failure

    with pytest.raises(RuntimeError) as info:
        run(call(obj))

    assert info.value is failure
    assert len(printed.calls) == 1
    assert cache.get(key) is None

    printed.fail = None
    result = run(call(obj))
    assert len(ib.calls) == 2
    assert cache.get(key) is result["bars"]


@pytest.mark.parametrize(
    "call",
    [
        lambda obj: obj._kline(STOCK, ["day", "3"]),
        lambda obj: obj._history(STOCK, ["2025-01-01", "2025-06-01"]),
        lambda obj: obj._intraday(STOCK),
    ],
    ids=["kline", "history", "intraday"],
)
def test_broker_exceptions_propagate_unchanged(printed, cache, call):
    failure = ConnectionError("gateway dropped")
    obj = make_command("AAPL", [], ib=FakeIB(failure))

    with pytest.raises(ConnectionError) as info:
        run(call(obj))

    assert info.value is failure
    assert printed.calls == []


class SlowIB:
    """A broker client whose answer comes after the request has really waited."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    async def reqHistoricalDataAsync(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        answer = self.answers.pop(0)
        await asyncio.sleep(0.01 * len(self.answers))
        return answer


@pytest.mark.parametrize(
    "call, key",
    [
        (lambda obj: obj._kline(STOCK, ["day", "3"]), KlineCache.count_key("AAPL", "day", "none", 3)),
        (
            lambda obj: obj._history(STOCK, ["2025-01-01", "2025-06-01"]),
            KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"),
        ),
        (lambda obj: obj._intraday(STOCK), KlineCache.intraday_key("AAPL")),
    ],
    ids=["kline", "history", "intraday"],
)
def test_overlapping_identical_requests_both_ask_and_the_last_to_finish_stays(printed, cache, call, key):
    ib = SlowIB([daily_bars(3), daily_bars(3, start=dt.date(2025, 1, 2))])
    obj = make_command("AAPL", [], ib=ib)

    async def both():
        return await asyncio.gather(call(obj), call(obj))

    first, second = run(both())

    assert len(ib.calls) == 2
    assert "cached" not in first and "cached" not in second
    # the first request waits longer, so it finishes last and its list stays
    assert cache.get(key) is first["bars"]
    assert first["bars"][0]["date"] == dt.date(2024, 1, 2)
    assert second["bars"][0]["date"] == dt.date(2025, 1, 2)


# ---- calling conventions ----


class Words(list):
    pass


@pytest.mark.parametrize("name", ["_kline", "_history"])
@pytest.mark.parametrize("rest", [None, ("day", "100"), "day 100", Words(["day"])])
def test_word_list_must_be_exactly_a_list(logs, name, rest):
    obj = make_command("AAPL", [])
    with pytest.raises(TypeError):
        getattr(obj, name)(STOCK, rest)
    assert logs.records == [] and obj.ib.calls == []


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("_kline", (STOCK,), {}),
        ("_kline", (STOCK, [], []), {}),
        ("_kline", (STOCK, []), {"rest": []}),
        ("_history", (), {"contract": STOCK}),
        ("_history", (STOCK, ["2025-01-01"]), {"other": 1}),
        ("_intraday", (), {}),
        ("_intraday", (STOCK, []), {}),
    ],
)
def test_wrong_arguments_raise_type_error(name, args, kwargs):
    obj = make_command("AAPL", [])
    with pytest.raises(TypeError):
        getattr(obj, name)(*args, **kwargs)


@pytest.mark.parametrize(
    "name, args",
    [("_kline", (STOCK, ["day"])), ("_history", (STOCK, ["2025-01-01"])), ("_intraday", (STOCK,))],
)
def test_calling_a_request_makes_a_coroutine_that_waits_to_be_awaited(logs, name, args):
    obj = make_command("AAPL", [])
    coro = getattr(obj, name)(*args)
    try:
        assert coro.__name__ == name
        assert coro.__qualname__ == f"IOpKline.{name}"
        assert logs.records == [] and obj.ib.calls == []
    finally:
        coro.close()


def test_requests_take_their_arguments_by_name(printed, cache):
    ib = FakeIB(daily_bars(3))
    obj = make_command("AAPL", [], ib=ib)
    assert run(obj._kline(contract=STOCK, rest=["day", "3"]))["count"] == 3
    assert run(obj._history(contract=STOCK, rest=["2025-01-01", "2025-06-01"]))["start"] == "2025-01-01"


# =====================================================================
# the process-wide cache and the time-zone step
# =====================================================================


def test_get_cache_makes_one_cache_and_keeps_it():
    assert kline._kline_cache is None
    first = kline._get_cache()
    assert isinstance(first, KlineCache)
    assert kline._kline_cache is first
    assert kline._get_cache() is first


def test_get_cache_keeps_a_cache_that_tests_false(monkeypatch):
    class Falsy:
        def __bool__(self):
            return False

    falsy = Falsy()
    monkeypatch.setattr(kline, "_kline_cache", falsy)
    assert kline._get_cache() is falsy


def test_get_cache_failure_propagates_and_the_next_call_tries_again(monkeypatch):
    class Broken:
        def __init__(self):
            raise MemoryError("no room")

    monkeypatch.setattr(kline, "KlineCache", Broken)
    with pytest.raises(MemoryError):
        kline._get_cache()
    assert kline._kline_cache is None
    monkeypatch.setattr(kline, "KlineCache", KlineCache)
    assert isinstance(kline._get_cache(), KlineCache)


def test_get_cache_takes_no_argument():
    with pytest.raises(TypeError):
        kline._get_cache(1)


def test_strip_tz_drops_the_zone_in_place_keeping_the_wall_clock():
    zone = zoneinfo.ZoneInfo("Etc/GMT+5")  # five hours behind UTC
    df = pd.DataFrame({"date": [dt.datetime(2025, 1, 2, 9, 30, tzinfo=zone)], "close": [1.0]})
    out = kline._strip_tz(df)
    assert out is df
    assert df["date"].dt.tz is None
    assert df["date"].iloc[0] == pd.Timestamp("2025-01-02 09:30")


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"close": [1.0, 2.0]}),
        pd.DataFrame({"date": [dt.date(2025, 1, 2)], "close": [1.0]}),
        pd.DataFrame({"date": ["not a time"]}),
        pd.DataFrame(),
    ],
)
def test_strip_tz_leaves_frames_it_cannot_change(frame):
    before = frame.copy()
    assert kline._strip_tz(frame) is frame
    pd.testing.assert_frame_equal(frame, before)


def test_strip_tz_takes_its_frame_by_name_and_anything_at_all():
    assert kline._strip_tz(df=None) is None
    sentinel = object()
    assert kline._strip_tz(sentinel) is sentinel


def test_strip_tz_lets_a_non_exception_through():
    class Stop(BaseException):
        pass

    class Frame:
        def __getitem__(self, key):
            raise Stop

    with pytest.raises(Stop):
        kline._strip_tz(Frame())


def test_a_period_word_missing_from_the_period_map_raises_its_key_error(logs, printed, cache, monkeypatch):
    """PERIOD_MAP[period] for a word the map lacks raises the KeyError a dict raises."""
    table = {"day": "1 day"}
    monkeypatch.setattr(kline, "_is_period", lambda s: True)
    monkeypatch.setattr(kline, "PERIOD_MAP", table)
    with pytest.raises(KeyError) as raised:
        run(make_command("AAPL", ["fortnight", "5"], ib=FakeIB([]))._kline(Stock("AAPL", "SMART", "USD"), ["fortnight", "5"]))
    with pytest.raises(KeyError) as expected:
        table["fortnight"]
    assert (raised.value.args, str(raised.value)) == (expected.value.args, str(expected.value))
