"""The Yahoo Finance fallback: normaliser, dispatcher, the three requests and `run()`'s hand-over.

Yahoo Finance itself is the `yahoo` fixture (a fake `yfinance.Ticker` answering
real pandas frames shaped as Yahoo's); the broker is `FakeIB`.
"""

from __future__ import annotations

import datetime as dt

import pandas as pd
import pytest
from ib_async import Stock
from korvantis.gateway.kline_cache import KlineCache

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, minute_bars, run, yahoo_frame

normalize = kline._normalize_yfinance_df

BAR_KEYS = ["date", "open", "high", "low", "close", "volume", "average", "barCount"]
COUNT_KEYS = ["symbol", "period", "count", "adjust", "bars"]
RANGE_KEYS = ["symbol", "period", "start", "end", "adjust", "bars"]
INTRADAY_KEYS = ["symbol", "type", "bars", "source"]


def daily_frame(n, start="2025-01-02"):
    return yahoo_frame(n, start=start, freq="1D")


def records(n, first=0):
    """Stored bar records as either path leaves them in the cache."""
    return [
        {
            "date": pd.Timestamp("2025-01-02") + pd.Timedelta(days=first + i),
            "open": 1.0 + i,
            "high": 2.0 + i,
            "low": 0.5 + i,
            "close": 1.5 + i,
            "volume": 10 + i,
            "average": 1.5 + i,
            "barCount": 1,
        }
        for i in range(n)
    ]


def today():
    return dt.datetime.now().date()


# ---- normaliser ----


@pytest.mark.parametrize(
    "make, columns",
    [
        pytest.param(lambda: yahoo_frame(3), BAR_KEYS, id="yahoo-columns"),
        pytest.param(
            lambda: yahoo_frame(3, extra=("Capital Gains",)),
            ["date", "open", "high", "low", "close", "volume", "Capital Gains", "average", "barCount"],
            id="extra-column-before-average",
        ),
        pytest.param(lambda: yahoo_frame(3).drop(columns=["Dividends"]), BAR_KEYS, id="no-dividends"),
        pytest.param(lambda: yahoo_frame(3).drop(columns=["Stock Splits"]), BAR_KEYS, id="no-splits"),
        pytest.param(lambda: yahoo_frame(3).drop(columns=["Dividends", "Stock Splits"]), BAR_KEYS, id="neither"),
        pytest.param(
            lambda: yahoo_frame(3)[["Volume", "Close", "Dividends", "Open", "High", "Low"]],
            ["date", "volume", "close", "open", "high", "low", "average", "barCount"],
            id="yahoo-order-kept",
        ),
        pytest.param(
            lambda: yahoo_frame(3).rename_axis(None),
            BAR_KEYS,
            id="unnamed-index",
        ),
    ],
)
def test_normaliser_columns(make, columns):
    hist = make()

    out = normalize(hist)

    assert list(out.columns) == columns
    assert list(out.index) == [0, 1, 2]
    assert out["close"].tolist() == hist["Close"].tolist()
    assert out["open"].tolist() == hist["Open"].tolist()
    assert out["volume"].tolist() == hist["Volume"].tolist()
    assert [r["close"] for r in out.to_dict(orient="records")] == hist["Close"].tolist()


@pytest.mark.parametrize(
    "closes",
    [
        pytest.param([10.5, 11.25, 12.75], id="floats"),
        pytest.param([10, 11, 12], id="whole-numbers"),
        pytest.param([0.1, 1e9, -3.5], id="mixed"),
    ],
)
def test_normaliser_average_equals_close_and_bar_count_one(closes):
    hist = yahoo_frame(3)
    hist["Close"] = closes

    out = normalize(hist)

    assert out["average"].tolist() == [float(c) for c in closes]
    assert out["average"].tolist() == out["close"].tolist()
    assert out["barCount"].tolist() == [1, 1, 1]
    assert [r["barCount"] for r in out.to_dict(orient="records")] == [1, 1, 1]


def test_normaliser_average_is_float_of_text_close():
    hist = yahoo_frame(2)
    hist["Close"] = pd.Series(["10.5", "11.5"], index=hist.index, dtype=object)

    out = normalize(hist)

    # the close stays as it came, the average is its float value
    assert out["close"].tolist() == ["10.5", "11.5"]
    assert out["average"].tolist() == [10.5, 11.5]


@pytest.mark.parametrize(
    "tz, start",
    [
        pytest.param("America/New_York", "2025-07-01 09:30", id="new-york-summer"),
        pytest.param("Etc/GMT+4", "2025-01-02 09:30", id="utc-minus-4"),
    ],
)
def test_normaliser_drops_zone_and_keeps_wall_clock(tz, start):
    hist = yahoo_frame(2, tz=tz, start=start)

    out = normalize(hist)

    day = start.split()[0]
    assert out["date"].tolist() == [pd.Timestamp(f"{day} 09:30"), pd.Timestamp(f"{day} 09:31")]
    assert out["date"].dt.tz is None
    assert out.to_dict(orient="records")[0]["date"] == pd.Timestamp(f"{day} 09:30")


@pytest.mark.parametrize(
    "index",
    [
        pytest.param(pd.Index([dt.date(2025, 1, 2), dt.date(2025, 1, 3)], name="Date"), id="plain-dates"),
        pytest.param(pd.DatetimeIndex(["2025-01-02 09:30", "2025-01-02 09:31"], name="Datetime"), id="naive"),
        pytest.param(pd.Index(["2025-01-02", "2025-01-03"], name="Date"), id="texts"),
    ],
)
def test_normaliser_keeps_dates_without_zone(index):
    hist = yahoo_frame(2).set_axis(index, axis=0)

    out = normalize(hist)

    assert out["date"].tolist() == list(index)
    assert [type(v) for v in out["date"].tolist()] == [type(v) for v in index]


def test_normaliser_leaves_input_unchanged():
    hist = yahoo_frame(4, extra=("Capital Gains",))
    before = hist.copy(deep=True)

    out = normalize(hist)

    assert out is not hist
    pd.testing.assert_frame_equal(hist, before)
    assert hist.index.name == "Datetime"
    assert str(hist.index.tz) == "America/New_York"
    assert list(hist.columns) == list(before.columns)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: yahoo_frame(2).drop(columns=["Close"]), id="no-close"),
        pytest.param(lambda: yahoo_frame(2).rename_axis(0), id="index-label-int"),
        pytest.param(lambda: yahoo_frame(2).rename_axis(2.5), id="index-label-float"),
    ],
)
def test_normaliser_key_errors(make):
    with pytest.raises(KeyError):
        normalize(make())


def test_normaliser_takes_hist_by_position_or_name():
    hist = yahoo_frame(2)
    pd.testing.assert_frame_equal(normalize(hist=hist), normalize(hist))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: normalize(), id="no-argument"),
        pytest.param(lambda: normalize(yahoo_frame(1), yahoo_frame(1)), id="two-arguments"),
        pytest.param(lambda: normalize(df=yahoo_frame(1)), id="other-keyword"),
    ],
)
def test_normaliser_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# ---- dispatcher ----


@pytest.fixture
def spies():
    """Replaces the three fallback requests on a command by recorders."""
    obj = make_command("AAPL")
    calls = []
    answers = {}

    def spy(name):
        async def request(*args, **kwargs):
            calls.append((name, args, kwargs))
            answers[name] = {"answered-by": name}
            return answers[name]

        return request

    for name in ("_kline_yfinance", "_history_yfinance", "_intraday_yfinance"):
        setattr(obj, name, spy(name))
    return obj, calls, answers


@pytest.mark.parametrize(
    "rest, chosen",
    [
        ([], "_kline_yfinance"),
        (["day", "100"], "_kline_yfinance"),
        (["INTRADAY"], "_kline_yfinance"),
        (["Intraday", "5m"], "_kline_yfinance"),
        (["2025-1-1"], "_kline_yfinance"),
        (["5m", "2025-01-01"], "_kline_yfinance"),
        (["intraday"], "_intraday_yfinance"),
        (["intraday", "5m"], "_intraday_yfinance"),
        (["intraday", "2025-01-01"], "_intraday_yfinance"),
        (["yesterday", "5m"], "_history_yfinance"),
        (["today"], "_history_yfinance"),
        (["2025-01-01", "2025-06-01", "day"], "_history_yfinance"),
    ],
)
def test_dispatcher_chooses_request_and_logs_hand_over(spies, logs, rest, chosen):
    obj, calls, answers = spies

    result = run(obj._run_yfinance(rest))

    assert len(calls) == 1
    name, args, kwargs = calls[0]
    assert name == chosen
    assert kwargs == {}
    if chosen == "_intraday_yfinance":
        assert args == ()
    else:
        assert len(args) == 1 and args[0] is rest
    assert result is answers[chosen]
    assert result == {"answered-by": chosen}
    assert logs.lines == [("info", f"[AAPL] yfinance fallback: rest={rest!r}")]


def test_dispatcher_log_line_text(spies, logs):
    obj, _, _ = spies
    run(obj._run_yfinance(["day", "100"]))
    run(obj._run_yfinance([]))
    assert logs.lines == [
        ("info", "[AAPL] yfinance fallback: rest=['day', '100']"),
        ("info", "[AAPL] yfinance fallback: rest=[]"),
    ]


class Words(list):
    pass


@pytest.mark.parametrize("rest", [None, ("day", "100"), Words(["day"]), "day 100"], ids=["none", "tuple", "list-subclass", "text"])
def test_dispatcher_rejects_non_list_at_the_call(spies, logs, rest):
    obj, calls, _ = spies
    with pytest.raises(TypeError):
        obj._run_yfinance(rest)
    assert calls == []
    assert logs.records == []


class Answer(dict):
    pass


@pytest.mark.parametrize(
    "answer, ok",
    [
        pytest.param({"error": "No data returned", "symbol": "AAPL"}, True, id="dict"),
        pytest.param(None, True, id="none"),
        pytest.param([{"a": 1}], False, id="list"),
        pytest.param(Answer(symbol="AAPL"), False, id="dict-subclass"),
    ],
)
def test_dispatcher_return_check(logs, answer, ok):
    obj = make_command("AAPL")

    async def request(rest):
        return answer

    obj._kline_yfinance = request
    if ok:
        assert run(obj._run_yfinance(["day"])) is answer
    else:
        with pytest.raises(TypeError):
            run(obj._run_yfinance(["day"]))


def test_dispatcher_lets_request_errors_through_after_its_log_line(yahoo, logs):
    obj = make_command("AAPL")
    with pytest.raises(ValueError):
        run(obj._run_yfinance(["2025-02-30"]))
    assert logs.lines == [("info", "[AAPL] yfinance fallback: rest=['2025-02-30']")]
    assert yahoo.calls == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda o: o._kline_yfinance(None), id="kline-none"),
        pytest.param(lambda o: o._kline_yfinance(("day", "5")), id="kline-tuple"),
        pytest.param(lambda o: o._kline_yfinance(Words(["day"])), id="kline-list-subclass"),
        pytest.param(lambda o: o._kline_yfinance(), id="kline-no-rest"),
        pytest.param(lambda o: o._kline_yfinance([], []), id="kline-two"),
        pytest.param(lambda o: o._history_yfinance(None), id="history-none"),
        pytest.param(lambda o: o._history_yfinance(("2025-01-01",)), id="history-tuple"),
        pytest.param(lambda o: o._history_yfinance(words=["2025-01-01"]), id="history-other-keyword"),
        pytest.param(lambda o: o._intraday_yfinance([]), id="intraday-with-argument"),
        pytest.param(lambda o: o._intraday_yfinance(rest=[]), id="intraday-with-keyword"),
    ],
)
def test_fallback_requests_reject_wrong_arguments_at_the_call(yahoo, logs, call):
    with pytest.raises(TypeError):
        call(make_command("AAPL"))
    assert logs.records == []
    assert yahoo.calls == []


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda o: o._yf_history(), "_yf_history"),
        (lambda o: o._run_yfinance([]), "_run_yfinance"),
        (lambda o: o._kline_yfinance(rest=[]), "_kline_yfinance"),
        (lambda o: o._history_yfinance(rest=["2025-01-01"]), "_history_yfinance"),
        (lambda o: o._intraday_yfinance(), "_intraday_yfinance"),
    ],
)
def test_fallback_calls_only_make_coroutines(yahoo, logs, call, name):
    coro = call(make_command("AAPL"))
    try:
        assert coro.__name__ == name
        assert coro.__qualname__ == f"IOpKline.{name}"
        assert logs.records == []
        assert yahoo.calls == []
    finally:
        coro.close()


# ---- latest bars ----


@pytest.mark.parametrize(
    "rest, yf_request, period, count, adjust",
    [
        ([], ("5y", "1d", False), "day", 250, "none"),
        (["5m", "200", "adj"], ("5d", "5m", True), "5m", 200, "adj"),
        (["1m"], ("5d", "1m", False), "1m", 120, "none"),
        (["15m"], ("1mo", "15m", False), "15m", 130, "none"),
        (["1h"], ("6mo", "60m", False), "1h", 130, "none"),
        (["week"], ("max", "1wk", False), "week", 156, "none"),
        (["month", "forward"], ("max", "1mo", True), "month", 60, "forward"),
        (["year"], ("max", "1mo", False), "year", 120, "none"),
        (["w"], ("1y", "1d", False), "w", 100, "none"),
        (["minute"], ("1y", "1d", False), "minute", 100, "none"),
        (["1mo", "7"], ("1y", "1d", False), "1mo", 7, "none"),
        (["100", "day"], ("5y", "1d", False), "day", 100, "day"),
        (["abc"], ("5y", "1d", False), "day", 250, "abc"),
        (["Adj"], ("5y", "1d", False), "day", 250, "Adj"),
        (["day", "+20", "adj", "extra"], ("5y", "1d", True), "day", 20, "adj"),
        (["day", "1_000"], ("5y", "1d", False), "day", 1000, "none"),
    ],
)
def test_kline_fallback_request(yahoo, logs, printed, cache, rest, yf_request, period, count, adjust):
    hist = daily_frame(300)
    yahoo.answer = hist
    obj = make_command("AAPL", rest)

    result = run(obj._kline_yfinance(rest))

    yf_period, yf_interval, yf_adjust = yf_request
    (symbol, kwargs), = yahoo.calls
    assert symbol == "AAPL"
    assert list(kwargs.items()) == [("period", yf_period), ("interval", yf_interval), ("auto_adjust", yf_adjust)]
    assert type(kwargs["auto_adjust"]) is bool
    assert logs.lines == [
        ("info", f"[AAPL] yfinance kline: period={yf_period}, interval={yf_interval}, count={count}, adjust={yf_adjust}")
    ]

    kept = min(count, 300)
    assert list(result) == COUNT_KEYS + ["source"]
    assert result["symbol"] == "AAPL"
    assert result["period"] == period
    assert result["adjust"] == adjust
    assert result["count"] == kept
    assert result["source"] == "yfinance"
    assert result["bars"] == normalize(hist).to_dict(orient="records")[-kept:]
    assert list(result["bars"][0]) == BAR_KEYS
    assert cache.get(KlineCache.count_key("AAPL", period, adjust, count)) is result["bars"]
    assert printed.titles == [f"AAPL {period} ({kept} bars) [yfinance]"]


@pytest.mark.parametrize(
    "rows, count, kept",
    [
        pytest.param(12, "5", slice(7, 12), id="last-five"),
        pytest.param(12, "50", slice(0, 12), id="fewer-rows-than-count"),
        pytest.param(12, "0", slice(0, 12), id="zero-keeps-all"),
        pytest.param(12, "-5", slice(5, 12), id="minus-five-drops-first-five"),
        pytest.param(12, "-12", slice(12, 12), id="minus-all-leaves-none"),
        pytest.param(12, "-20", slice(12, 12), id="minus-more-than-all"),
    ],
)
def test_kline_fallback_trims_bars_and_printed_frame_alike(yahoo, printed, cache, rows, count, kept):
    hist = daily_frame(rows)
    yahoo.answer = hist
    obj = make_command("AAPL", ["day", count])

    result = run(obj._kline_yfinance(["day", count]))

    expected_closes = hist["Close"].tolist()[kept]
    n = len(expected_closes)
    assert [b["close"] for b in result["bars"]] == expected_closes
    assert result["count"] == n
    (frame, title), = printed.calls
    assert title == f"AAPL day ({n} bars) [yfinance]"
    assert len(frame) == n
    assert frame["close"].tolist() == expected_closes
    assert list(frame.columns) == BAR_KEYS
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", int(count))) is result["bars"]


@pytest.mark.parametrize("stored", [records(5), []], ids=["five", "empty-list"])
def test_kline_fallback_exact_hit(yahoo, logs, printed, cache, stored):
    cache.set(KlineCache.count_key("AAPL", "day", "none", 5), stored)
    obj = make_command("AAPL", ["day", "5"])

    result = run(obj._kline_yfinance(["day", "5"]))

    assert list(result) == COUNT_KEYS + ["cached"]
    assert result["bars"] is stored
    assert result == {"symbol": "AAPL", "period": "day", "count": len(stored), "adjust": "none", "bars": stored, "cached": True}
    assert yahoo.calls == []
    assert logs.records == []
    assert printed.calls == []


def test_kline_fallback_larger_count_hit_is_stored_under_exact_key(yahoo, logs, printed, cache):
    larger = records(300)
    cache.set(KlineCache.count_key("AAPL", "day", "none", 300), larger)
    obj = make_command("AAPL", ["day", "100"])

    result = run(obj._kline_yfinance(["day", "100"]))

    assert list(result) == COUNT_KEYS + ["cached"]
    assert result["cached"] is True
    assert result["count"] == 100
    assert result["bars"] == larger[-100:]
    assert cache.get(KlineCache.count_key("AAPL", "day", "none", 100)) is result["bars"]
    assert yahoo.calls == []
    assert logs.records == []
    assert printed.calls == []


def test_kline_fallback_larger_hit_count_is_length_of_cache_answer(yahoo, cache, monkeypatch):
    answer = records(7)
    asked = []
    monkeypatch.setattr(cache, "try_larger_count", lambda *a: asked.append(a) or answer)
    obj = make_command("AAPL", ["5m", "200", "adj"])

    result = run(obj._kline_yfinance(["5m", "200", "adj"]))

    assert asked == [("AAPL", "5m", "adj", 200)]
    assert result["count"] == 7
    assert result["bars"] is answer
    assert cache.get(KlineCache.count_key("AAPL", "5m", "adj", 200)) is answer
    assert yahoo.calls == []


# ---- date range ----


@pytest.mark.parametrize(
    "rest, start, end, period, adjust, interval, yf_adjust",
    [
        (["2025-01-01", "2025-06-01", "day"], dt.date(2025, 1, 1), dt.date(2025, 6, 1), "day", "none", "1d", False),
        (["2025-01-01", "5m", "adj"], dt.date(2025, 1, 1), None, "5m", "adj", "5m", True),
        (["2025-01-01", "1h"], dt.date(2025, 1, 1), None, "1h", "none", "60m", False),
        (["2025-01-01", "2025-06-01", "week", "forward"], dt.date(2025, 1, 1), dt.date(2025, 6, 1), "week", "forward", "1wk", True),
        (["2025-01-01", "w"], dt.date(2025, 1, 1), None, "w", "none", "1d", False),
        (["2025-01-01", "1mo"], dt.date(2025, 1, 1), None, "1mo", "none", "1d", False),
        (["2025-01-01", "year"], dt.date(2025, 1, 1), None, "year", "none", "1mo", False),
        (["2025-01-01", "2025-03-01", "2025-06-01"], dt.date(2025, 1, 1), dt.date(2025, 3, 1), "day", "2025-06-01", "1d", False),
        (["2025-01-01", "day", "2025-06-01"], dt.date(2025, 1, 1), None, "day", "2025-06-01", "1d", False),
        (["2025-01-01", "2025-06-01", "day", "adj", "more"], dt.date(2025, 1, 1), dt.date(2025, 6, 1), "day", "adj", "1d", True),
        (["yesterday"], "yesterday", None, "day", "none", "1d", False),
        (["2025-01-01", "2099-12-31"], dt.date(2025, 1, 1), dt.date(2099, 12, 31), "day", "none", "1d", False),
    ],
)
def test_history_fallback_request(yahoo, logs, printed, cache, rest, start, end, period, adjust, interval, yf_adjust):
    if start == "yesterday":
        start = today() - dt.timedelta(days=1)
    if end is None:
        end = today()
    hist = daily_frame(4, start="2024-12-01")  # rows outside the range are kept
    yahoo.answer = hist
    obj = make_command("AAPL", rest)

    result = run(obj._history_yfinance(rest))

    (symbol, kwargs), = yahoo.calls
    assert symbol == "AAPL"
    assert list(kwargs.items()) == [("start", start), ("end", end), ("interval", interval), ("auto_adjust", yf_adjust)]
    assert type(kwargs["start"]) is dt.date and type(kwargs["end"]) is dt.date
    assert type(kwargs["auto_adjust"]) is bool
    assert logs.lines == [("info", f"[AAPL] yfinance history: {start} → {end}, interval={interval}, adjust={yf_adjust}")]

    assert list(result) == RANGE_KEYS + ["source"]
    assert result["symbol"] == "AAPL"
    assert result["period"] == period
    assert result["start"] == str(start)
    assert result["end"] == str(end)
    assert result["adjust"] == adjust
    assert result["source"] == "yfinance"
    assert result["bars"] == normalize(hist).to_dict(orient="records")
    assert cache.get(KlineCache.range_key("AAPL", period, adjust, str(start), str(end))) is result["bars"]
    (frame, title), = printed.calls
    assert title == f"AAPL {period} {start} ~ {end} [yfinance]"
    assert len(frame) == 4


def test_history_fallback_log_line_text(yahoo, logs):
    yahoo.answer = daily_frame(3)
    run(make_command("AAPL")._history_yfinance(["2025-01-01", "2025-06-01", "day"]))
    assert logs.lines == [("info", "[AAPL] yfinance history: 2025-01-01 → 2025-06-01, interval=1d, adjust=False")]


@pytest.mark.parametrize(
    "rest, start, end",
    [
        (["today"], "today", "today"),
        (["2025-06-01", "2025-01-01"], "2025-06-01", "2025-01-01"),
        (["2025-06-01", "2025-06-01", "day"], "2025-06-01", "2025-06-01"),
        (["2099-01-01"], "2099-01-01", "today"),
    ],
)
def test_history_fallback_rejects_start_not_before_end(yahoo, logs, printed, rest, start, end):
    start = str(today()) if start == "today" else start
    end = str(today()) if end == "today" else end

    result = run(make_command("AAPL", rest)._history_yfinance(rest))

    assert list(result) == ["error", "start", "end"]
    assert result == {"error": "Start must be before end", "start": start, "end": end}
    assert logs.records == []
    assert yahoo.calls == []
    assert printed.calls == []
    assert kline._kline_cache is None  # the cache was not even asked for


@pytest.mark.parametrize("stored", [records(3), []], ids=["three", "empty-list"])
def test_history_fallback_hit(yahoo, logs, printed, cache, stored):
    cache.set(KlineCache.range_key("AAPL", "w", "adj", "2025-01-01", "2025-06-01"), stored)
    rest = ["2025-01-01", "2025-06-01", "w", "adj"]

    result = run(make_command("AAPL", rest)._history_yfinance(rest))

    assert list(result) == RANGE_KEYS + ["cached"]
    assert result == {
        "symbol": "AAPL",
        "period": "w",
        "start": "2025-01-01",
        "end": "2025-06-01",
        "adjust": "adj",
        "bars": stored,
        "cached": True,
    }
    assert result["bars"] is stored
    assert yahoo.calls == []
    assert logs.records == []
    assert printed.calls == []


def test_history_fallback_keys_keep_alias_apart(yahoo, cache):
    cache.set(KlineCache.range_key("AAPL", "week", "none", "2025-01-01", "2025-06-01"), records(2))
    yahoo.answer = daily_frame(3)
    rest = ["2025-01-01", "2025-06-01", "w"]

    result = run(make_command("AAPL", rest)._history_yfinance(rest))

    assert "cached" not in result
    assert len(yahoo.calls) == 1
    assert cache.get(KlineCache.range_key("AAPL", "w", "none", "2025-01-01", "2025-06-01")) is result["bars"]


@pytest.mark.parametrize("word", ["2025-02-30", "2025-13-01"])
@pytest.mark.parametrize("position", ["start", "end"])
def test_history_fallback_invalid_date_word(yahoo, logs, word, position):
    rest = [word] if position == "start" else ["2025-01-01", word]
    with pytest.raises(ValueError):
        run(make_command("AAPL", rest)._history_yfinance(rest))
    assert logs.records == []
    assert yahoo.calls == []
    assert kline._kline_cache is None


# ---- intraday ----


def test_intraday_fallback_fresh(yahoo, logs, printed, cache):
    hist = yahoo_frame(400)
    yahoo.answer = hist
    obj = make_command("AAPL", ["intraday", "5m"])

    result = run(obj._intraday_yfinance())

    (symbol, kwargs), = yahoo.calls
    assert symbol == "AAPL"
    assert list(kwargs.items()) == [("period", "1d"), ("interval", "1m"), ("auto_adjust", False)]
    assert type(kwargs["auto_adjust"]) is bool
    assert logs.lines == [("info", "[AAPL] yfinance intraday")]
    assert list(result) == INTRADAY_KEYS
    assert result["symbol"] == "AAPL"
    assert result["type"] == "intraday"
    assert result["source"] == "yfinance"
    assert len(result["bars"]) == 400  # no trimming
    assert result["bars"] == normalize(hist).to_dict(orient="records")
    assert result["bars"][0]["date"] == pd.Timestamp("2025-01-02 09:30")
    assert cache.get(KlineCache.intraday_key("AAPL")) is result["bars"]
    (frame, title), = printed.calls
    assert title == "AAPL Intraday [yfinance]"
    assert len(frame) == 400


@pytest.mark.parametrize("stored", [records(3), []], ids=["three", "empty-list"])
def test_intraday_fallback_hit(yahoo, logs, printed, cache, stored):
    cache.set(KlineCache.intraday_key("AAPL"), stored)

    result = run(make_command("AAPL")._intraday_yfinance())

    assert list(result) == INTRADAY_KEYS
    assert result == {"symbol": "AAPL", "type": "intraday", "bars": stored, "source": "cache"}
    assert result["bars"] is stored
    assert logs.lines == [("info", "[AAPL] yfinance intraday"), ("info", "[AAPL] intraday cache hit (yfinance path)")]
    assert yahoo.calls == []
    assert printed.calls == []


# ---- no data, every mode ----

MODES = {
    "count": (["day", "5"], lambda: KlineCache.count_key("AAPL", "day", "none", 5)),
    "range": (["2025-01-01", "2025-06-01", "day"], lambda: KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01")),
    "intraday": (["intraday"], lambda: KlineCache.intraday_key("AAPL")),
}

REQUEST_LINE = {
    "count": "[AAPL] yfinance kline: period=5y, interval=1d, count=5, adjust=False",
    "range": "[AAPL] yfinance history: 2025-01-01 → 2025-06-01, interval=1d, adjust=False",
    "intraday": "[AAPL] yfinance intraday",
}

NO_DATA = {
    "count": {"error": "No data returned", "symbol": "AAPL"},
    "range": {"error": "No data in range", "symbol": "AAPL", "start": "2025-01-01", "end": "2025-06-01"},
    "intraday": {"error": "No intraday data", "symbol": "AAPL"},
}

MODE_LOG_ON_NO_DATA = {
    "count": [("error", "[AAPL] yfinance returned no data")],
    "range": [],
    "intraday": [],
}


def call_mode(obj, mode, rest):
    if mode == "count":
        return obj._kline_yfinance(rest)
    if mode == "range":
        return obj._history_yfinance(rest)
    return obj._intraday_yfinance()


@pytest.mark.parametrize(
    "answer, fetch_line",
    [
        pytest.param(pd.DataFrame(), [], id="empty-frame"),
        pytest.param(yahoo_frame(0), [], id="empty-yahoo-frame"),
        pytest.param(RuntimeError("offline"), [("error", "[AAPL] yfinance fetch failed: offline")], id="fetch-failed"),
    ],
)
@pytest.mark.parametrize("mode", list(MODES))
def test_no_data_result_log_lines_and_nothing_stored(yahoo, logs, printed, cache, mode, answer, fetch_line):
    rest, key = MODES[mode]
    yahoo.answer = answer
    obj = make_command("AAPL", rest)

    result = run(call_mode(obj, mode, rest))

    assert list(result) == list(NO_DATA[mode])
    assert result == NO_DATA[mode]
    assert logs.lines == [("info", REQUEST_LINE[mode])] + fetch_line + MODE_LOG_ON_NO_DATA[mode]
    assert cache.get(key()) is None
    assert printed.calls == []

    # nothing was stored, so the same request asks Yahoo Finance again
    run(call_mode(obj, mode, rest))
    assert len(yahoo.calls) == 2


# ---- order of print and store ----


@pytest.mark.parametrize("mode, stored_at_print", [("count", False), ("range", False), ("intraday", True)])
def test_print_and_store_order(yahoo, cache, monkeypatch, mode, stored_at_print):
    rest, key = MODES[mode]
    yahoo.answer = daily_frame(10) if mode != "intraday" else yahoo_frame(10)
    seen = []
    monkeypatch.setattr(kline, "printFrame", lambda df, title: seen.append(cache.get(key())))

    result = run(call_mode(make_command("AAPL", rest), mode, rest))

    assert len(seen) == 1
    assert (seen[0] is result["bars"]) is stored_at_print
    if not stored_at_print:
        assert seen[0] is None
    assert cache.get(key()) is result["bars"]


@pytest.mark.parametrize("mode, stored", [("count", False), ("range", False), ("intraday", True)])
def test_failing_print_propagates_out_of_run(yahoo, printed, cache, mode, stored):
    rest, key = MODES[mode]
    yahoo.answer = daily_frame(10) if mode != "intraday" else yahoo_frame(10)
    printed.fail = OSError("terminal gone")
    obj = make_command("AAPL", rest, FakeState(connected=False))

    with pytest.raises(OSError, match="terminal gone"):
        run(obj.run())

    entry = cache.get(key())
    if stored:
        assert entry == normalize(yahoo_frame(10)).to_dict(orient="records")
        # the next intraday request is answered from the cache on either path
        printed.fail = None
        again = run(make_command("AAPL", rest, FakeState(connected=False)).run())
        assert again["source"] == "cache" and again["bars"] is entry
        ib = FakeIB(minute_bars(3))
        broker = run(make_command("AAPL", rest, FakeState(), ib).run())
        assert broker["bars"] is entry and ib.calls == []
    else:
        assert entry is None
    assert len(yahoo.calls) == 1


def test_unresolved_symbol_with_failing_print_runs_fallback_twice(yahoo, logs, printed, cache):
    yahoo.answer = yahoo_frame(5)
    printed.fail = OSError("terminal gone")
    obj = make_command("AAPL", ["intraday"], FakeState(resolve=(None, None)))

    # the first run stores the curve before its print fails; the second is a cache hit
    result = run(obj.run())

    assert result["source"] == "cache"
    assert result["bars"] is cache.get(KlineCache.intraday_key("AAPL"))
    assert len(yahoo.calls) == 1
    assert logs.lines == [
        ("error", "Symbol not found: AAPL"),
        ("info", "[AAPL] yfinance fallback: rest=['intraday']"),
        ("info", "[AAPL] yfinance intraday"),
        ("warning", "[AAPL] IBKR failed (terminal gone), falling back to yfinance"),
        ("info", "[AAPL] yfinance fallback: rest=['intraday']"),
        ("info", "[AAPL] yfinance intraday"),
        ("info", "[AAPL] intraday cache hit (yfinance path)"),
    ]


@pytest.mark.parametrize("rest", [["day", "5"], ["2025-01-01", "2025-06-01"]])
def test_unresolved_symbol_with_failing_print_raises_second_failure(yahoo, logs, printed, cache, rest):
    yahoo.answer = daily_frame(5)
    printed.fail = OSError("terminal gone")
    obj = make_command("AAPL", rest, FakeState(resolve=(None, None)))

    with pytest.raises(OSError):
        run(obj.run())

    assert len(yahoo.calls) == 2
    assert len(printed.calls) == 2
    assert logs.texts("info").count(f"[AAPL] yfinance fallback: rest={rest!r}") == 2
    assert "[AAPL] IBKR failed (terminal gone), falling back to yfinance" in logs.texts("warning")


# ---- one cache for both paths, through run() ----

BROKER_ANSWER = {
    "count": lambda: daily_bars(10),
    "range": lambda: daily_bars(10, start=dt.date(2025, 1, 2)),
    "intraday": lambda: minute_bars(5),
}

YAHOO_ANSWER = {
    "count": lambda: daily_frame(10),
    "range": lambda: daily_frame(10),
    "intraday": lambda: yahoo_frame(5),
}


def hit_shape(mode, source_path):
    """Keys and source of a cache hit as run() returns it on the given path."""
    if mode == "intraday":
        return INTRADAY_KEYS, "ibkr" if source_path == "broker" else "cache"
    keys = (COUNT_KEYS if mode == "count" else RANGE_KEYS) + ["cached"]
    return (keys + ["source"], "ibkr") if source_path == "broker" else (keys, None)


@pytest.mark.parametrize("mode", list(MODES))
def test_broker_bars_serve_the_fallback(yahoo, logs, printed, cache, mode):
    rest, key = MODES[mode]
    ib = FakeIB(BROKER_ANSWER[mode]())
    first = run(make_command("AAPL", list(rest), FakeState(), ib).run())
    assert first["source"] == "ibkr"
    assert cache.get(key()) is first["bars"]
    printed.calls.clear()

    result = run(make_command("AAPL", list(rest), FakeState(connected=False)).run())

    keys, source = hit_shape(mode, "fallback")
    assert list(result) == keys
    assert result.get("source") == source
    assert result["bars"] is first["bars"]
    if mode != "intraday":
        assert result["cached"] is True
    assert yahoo.calls == []
    assert printed.calls == []


@pytest.mark.parametrize("mode", list(MODES))
def test_fallback_bars_serve_the_broker(yahoo, printed, cache, mode):
    rest, key = MODES[mode]
    yahoo.answer = YAHOO_ANSWER[mode]()
    first = run(make_command("AAPL", list(rest), FakeState(connected=False)).run())
    assert first["source"] == "yfinance"
    assert cache.get(key()) is first["bars"]

    ib = FakeIB(BROKER_ANSWER[mode]())
    result = run(make_command("AAPL", list(rest), FakeState(), ib).run())

    keys, source = hit_shape(mode, "broker")
    assert list(result) == keys
    assert result["source"] == source
    assert result["bars"] is first["bars"]
    assert ib.calls == []
    assert len(yahoo.calls) == 1


# ---- every fallback row of run()'s answers ----

CAUSES = {
    "no-gateway": lambda: {"state": FakeState(connected=False)},
    "unresolved": lambda: {"state": FakeState(resolve=(None, None))},
    "resolver-raises": lambda: {"state": FakeState(resolve=RuntimeError("resolver down"))},
    "broker-empty": lambda: {"ib": FakeIB([])},
    "broker-none": lambda: {"ib": FakeIB(None)},
    "broker-raises": lambda: {"ib": FakeIB(ConnectionError("gateway lost"))},
}
# causes where the broker request never looks at the cache
BEFORE_BROKER = ("no-gateway", "unresolved", "resolver-raises")


def _store(key, value):
    def prepare(cache):
        cache.set(key(), value)
        return value

    return prepare


ROWS = [
    # mode, case, rest, prepare(cache) -> stored list or None, Yahoo answer, keys, cached, source
    ("count", "fresh", ["day", "5"], None, lambda: daily_frame(20), COUNT_KEYS + ["source"], None, "yfinance"),
    ("count", "exact-hit", ["day", "5"], _store(lambda: KlineCache.count_key("AAPL", "day", "none", 5), records(5)),
     None, COUNT_KEYS + ["cached"], True, None),
    ("count", "larger-hit", ["day", "5"], _store(lambda: KlineCache.count_key("AAPL", "day", "none", 10), records(10)),
     None, COUNT_KEYS + ["cached"], True, None),
    ("count", "no-data", ["day", "5"], None, pd.DataFrame, ["error", "symbol"], None, None),
    ("range", "fresh", ["2025-01-01", "2025-06-01", "day"], None, lambda: daily_frame(20), RANGE_KEYS + ["source"], None, "yfinance"),
    ("range", "hit", ["2025-01-01", "2025-06-01", "day"],
     _store(lambda: KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"), records(4)),
     None, RANGE_KEYS + ["cached"], True, None),
    ("range", "no-data", ["2025-01-01", "2025-06-01", "day"], None, pd.DataFrame, ["error", "symbol", "start", "end"], None, None),
    ("range", "start-not-before-end", ["2025-06-01", "2025-01-01"], None, None, ["error", "start", "end"], None, None),
    ("intraday", "fresh", ["intraday"], None, lambda: yahoo_frame(30), INTRADAY_KEYS, None, "yfinance"),
    ("intraday", "hit", ["intraday", "extra"], _store(lambda: KlineCache.intraday_key("AAPL"), records(3)),
     None, INTRADAY_KEYS, None, "cache"),
    ("intraday", "no-data", ["intraday"], None, pd.DataFrame, ["error", "symbol"], None, None),
]


def _run_cases():
    for row in ROWS:
        mode, case = row[0], row[1]
        for cause in CAUSES:
            if "hit" in case and cause not in BEFORE_BROKER:
                continue  # the broker request would answer such a hit itself
            yield pytest.param(cause, *row, id=f"{mode}-{case}-{cause}")


ERRORS = {
    ("count", "no-data"): {"error": "No data returned", "symbol": "AAPL"},
    ("range", "no-data"): {"error": "No data in range", "symbol": "AAPL", "start": "2025-01-01", "end": "2025-06-01"},
    ("range", "start-not-before-end"): {"error": "Start must be before end", "start": "2025-06-01", "end": "2025-01-01"},
    ("intraday", "no-data"): {"error": "No intraday data", "symbol": "AAPL"},
}


@pytest.mark.parametrize("cause, mode, case, rest, prepare, answer, keys, cached, source", list(_run_cases()))
def test_run_fallback_results(yahoo, logs, printed, cache, cause, mode, case, rest, prepare, answer, keys, cached, source):
    stored = prepare(cache) if prepare else None
    if answer is not None:
        yahoo.answer = answer()
    obj = make_command("AAPL", list(rest), **CAUSES[cause]())

    result = run(obj.run())

    assert list(result) == keys
    assert result.get("cached") == cached
    assert result.get("source") == source
    if (mode, case) in ERRORS:
        assert result == ERRORS[(mode, case)]
        if case == "no-data":
            assert len(yahoo.calls) == 1
    else:
        assert result["symbol"] == "AAPL"
        if "hit" in case:
            assert yahoo.calls == []
            if case == "larger-hit":
                assert result["bars"] == stored[-5:]
                assert result["count"] == 5
            else:
                assert result["bars"] is stored
        else:
            assert len(yahoo.calls) == 1
            assert len(printed.calls) == 1
            assert printed.titles[0].endswith(" [yfinance]")
            key = MODES[mode][1]()
            assert cache.get(key) is result["bars"]
    assert logs.texts("info").count(f"[AAPL] yfinance fallback: rest={rest!r}") == 1


@pytest.mark.parametrize(
    "cause, seen",
    [
        ("no-gateway", "AAPL"),
        ("unresolved", "AAPL"),
        ("resolver-raises", "AAPL"),
        ("broker-empty", "AAPL.R"),
        ("broker-raises", "AAPL.R"),
    ],
)
@pytest.mark.parametrize("mode", list(MODES))
def test_run_fallback_symbol(yahoo, logs, cache, cause, seen, mode):
    rest, _ = MODES[mode]
    yahoo.answer = YAHOO_ANSWER[mode]()
    parts = CAUSES[cause]()
    if "state" not in parts:
        parts["state"] = FakeState(resolve=("AAPL.R", Stock("AAPL.R", "SMART", "USD")))

    result = run(make_command("AAPL", list(rest), **parts).run())

    assert [sym for sym, _ in yahoo.calls] == [seen]
    assert result["symbol"] == seen
    assert result["source"] == "yfinance"
    assert f"[{seen}] yfinance fallback: rest={rest!r}" in logs.texts("info")
    key = {
        "count": lambda: KlineCache.count_key(seen, "day", "none", 5),
        "range": lambda: KlineCache.range_key(seen, "day", "none", "2025-01-01", "2025-06-01"),
        "intraday": lambda: KlineCache.intraday_key(seen),
    }[mode]()
    assert cache.get(key) is result["bars"]
