"""Properties of run() over arbitrary words and arbitrary answers from the client.

Whatever the user types and whatever the resolver, the broker client or Yahoo
Finance answer, an invocation ends in one of the result dictionaries of the
command (in the key order of its mode, path and case) or in an exception that
those inputs allow; the cache gains nothing from a failed request, and the
interpreter keeps running. Fresh bars are compared with what pandas makes of
the same answer.

More examples: KLINE_EXAMPLES=5000 make test
"""

from __future__ import annotations

import asyncio
import datetime as dt
import math
import os
import re

import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st
from ib_async import Future, Stock

from conftest import daily_bars, kline, minute_bars, yahoo_frame

EXAMPLES = int(os.environ.get("KLINE_EXAMPLES", "60"))
pytestmark = pytest.mark.timeout(max(120, EXAMPLES // 2))


# ---- what the fakes raise and answer ----


class Boom(Exception):
    """An ordinary failure of the client."""


class Abort(BaseException):
    """Not an Exception: no handler of the command may swallow it."""


class RaisingBool:
    """An object that cannot say whether it is true."""

    def __bool__(self):
        raise Boom("no truth value")

    def __repr__(self):
        return "RaisingBool()"


class Const:
    """A value handed out as it is on every call."""

    def __init__(self, value):
        self.value = value

    def make(self):
        return self.value

    def __repr__(self):
        return f"Const({self.value!r})"


class Items:
    """A fresh one-shot iterator over `items` on every call (not a tuple, not a list)."""

    def __init__(self, items, fail_after=None):
        self.items = items
        self.fail_after = fail_after

    def make(self):
        def gen():
            for i, x in enumerate(self.items):
                if self.fail_after == i:
                    raise Boom("iteration failed")
                yield x

        return gen()

    def __repr__(self):
        return f"Items({self.items!r}, fail_after={self.fail_after})"


class Raise:
    def __init__(self, cls, text="failed"):
        self.cls, self.text = cls, text

    def make(self):
        raise self.cls(self.text)

    def __repr__(self):
        return f"Raise({self.cls.__name__})"


class YieldingAwaitable:
    """An awaitable whose iterator yields `bare` times to the loop, then answers.

    A yield of None is a plain reschedule for an asyncio task; any other value
    makes the task throw a RuntimeError into the awaiting coroutine.
    """

    def __init__(self, plan, yields, bad):
        self.plan, self.yields, self.bad = plan, yields, bad

    def __await__(self):
        for _ in range(self.yields):
            yield None
        if self.bad:
            yield 42
        return self.plan.make()


def client_method(how, plan, reached):
    """The client method that answers `plan` the way `how` says."""
    if how == "sync":  # a plain function: its value cannot be awaited
        return lambda *args, **kwargs: plan.make()
    if how in ("yield", "bad_yield"):
        return lambda *args, **kwargs: YieldingAwaitable(plan, 2, how == "bad_yield")

    async def method(*args, **kwargs):
        if how == "hang":
            reached.set()
            await asyncio.Event().wait()
        return plan.make()

    return method


class State:
    def __init__(self, connected, how, plan, reached):
        self.connected = connected
        self.asked = 0
        if how != "missing":
            answer = client_method(how, plan, reached)

            def positionalQuoteRepopulate(symbol):
                self.asked += 1
                return answer(symbol)

            self.positionalQuoteRepopulate = positionalQuoteRepopulate


class Broker:
    def __init__(self, how, plan, reached):
        self.calls = []
        answer = client_method(how, plan, reached)

        def reqHistoricalDataAsync(*args, **kwargs):
            self.calls.append((args, kwargs))
            return answer(*args, **kwargs)

        self.reqHistoricalDataAsync = reqHistoricalDataAsync


class Silent:
    """A logger that accepts every level and keeps nothing but a count."""

    def __init__(self):
        self.count = 0

    def _log(self, fmt, *args):
        fmt.format(*args)  # the arguments must be printable, as loguru needs
        self.count += 1

    info = warning = error = debug = _log


def silent_print(df, title):
    assert isinstance(df, pd.DataFrame)
    assert isinstance(title, str)


# ---- strategies ----

CHARS = st.one_of(st.characters(), st.characters(categories=["Cs"]))
ANY_TEXT = st.text(CHARS, max_size=12)
PERIODS = ["1m", "5m", "15m", "30m", "1h", "day", "week", "month", "year",
           "minute", "hour", "d", "w", "m", "y", "1d", "1mo"]
VOCABULARY = PERIODS + ["intraday", "Intraday", "INTRADAY", "adj", "forward", "none", "Day", "1M", ""]
DIGIT = st.characters(categories=["Nd"])

date_words = st.one_of(
    st.dates().map(str),
    st.dates(min_value=dt.date(2024, 1, 1), max_value=dt.date(2026, 12, 31)).map(str),
    st.sampled_from(["today", "yesterday", "Today", "2025-02-30", "2025-13-01", "0000-01-01", "2025-1-5",
                     "20250105", "2025-01-05T10:00", " 2025-01-05", "2025-01-05 ", "9999-12-31"]),
    st.dates().map(lambda d: f"{d}\n"),
    st.tuples(st.text(DIGIT, min_size=4, max_size=4), st.text(DIGIT, min_size=2, max_size=2),
              st.text(DIGIT, min_size=2, max_size=2)).map("-".join),
)
number_words = st.one_of(
    st.integers(-10**6, 10**6).map(str),
    st.integers(-10**400, 10**400).map(str),
    st.sampled_from(["+20", "1_000", "2.5", "-0", " 42 ", "\u0661\u0662\u0663", "1e3", "0x10", "9" * 5000]),
)
long_words = st.tuples(st.sampled_from(["x", "9", "\u00e9", "\U0001f600", "2025-01-01"]),
                       st.integers(1_000, 100_000)).map(lambda t: t[0] * t[1])
word = st.one_of(st.sampled_from(VOCABULARY), date_words, number_words, ANY_TEXT, long_words)


class Words(list):
    """A list subclass: refused where a list is required."""


vocabulary_words = st.one_of(st.sampled_from(VOCABULARY), number_words)
typical_rest = st.one_of(
    st.lists(word, max_size=2).map(lambda more: ["intraday", *more]),
    st.tuples(date_words, st.lists(st.one_of(date_words, vocabulary_words), max_size=3)).map(
        lambda t: [t[0], *t[1]]),
    st.lists(vocabulary_words, max_size=4),
)
rest_values = st.one_of(
    typical_rest,
    typical_rest,
    typical_rest,
    st.lists(word, max_size=5),
    st.lists(word, min_size=20, max_size=300),
    st.lists(st.one_of(word, st.integers(-5, 300), st.none()), max_size=4),
    st.none(),
    st.lists(word, min_size=1, max_size=3).map(tuple),
    st.lists(word, min_size=1, max_size=3).map(Words),
)

symbols = st.one_of(st.sampled_from(["AAPL", "ES", "BRK B", ""]), ANY_TEXT, long_words, st.none())

contracts = st.one_of(
    st.builds(lambda: Stock("AAPL", "SMART", "USD")),
    st.builds(lambda: Future("ES", "202512", "CME")),
    st.sampled_from([None, 0, "", "contract"]),
    st.builds(RaisingBool),
)
resolved_symbols = st.one_of(st.sampled_from(["AAPL", "MSFT", "", None, 0, 7]), ANY_TEXT, st.builds(RaisingBool))
resolver_values = st.one_of(
    st.tuples(resolved_symbols, contracts),
    st.tuples(resolved_symbols, contracts).map(list),
    st.lists(st.one_of(resolved_symbols, contracts), max_size=4).map(tuple),
    st.sampled_from([None, 5, 3.5, object(), "ab", "abc", b"xy"]),
    st.builds(RaisingBool),
)
good_contracts = st.one_of(st.builds(lambda: Stock("AAPL", "SMART", "USD")),
                           st.builds(lambda: Future("ES", "202512", "CME")))
good_resolver = st.tuples(st.sampled_from(["AAPL", "MSFT", "ES"]), good_contracts).map(Const)
resolver_plans = st.one_of(
    good_resolver,
    good_resolver,
    resolver_values.map(Const),
    st.tuples(resolved_symbols, contracts).map(lambda t: Items(list(t))),
    st.lists(resolved_symbols, max_size=3).map(Items),
    st.tuples(resolved_symbols, contracts, st.integers(0, 1)).map(lambda t: Items([t[0], t[1]], fail_after=t[2])),
    st.sampled_from([Raise(Boom), Raise(ValueError), Raise(Abort)]),
)

bar_lists = st.one_of(
    st.integers(1, 300).map(daily_bars),
    st.tuples(st.integers(1, 120), st.sampled_from(["US/Eastern", "UTC", "Asia/Tokyo"])).map(
        lambda t: minute_bars(*t)),
)
broker_plans = st.one_of(
    bar_lists.map(Const),
    bar_lists.map(Const),
    st.sampled_from([Const(None), Const([]), Const(()), Const("abc"), Const(5), Const({}), Const(RaisingBool()),
                     Raise(Boom), Raise(TimeoutError), Raise(Abort)]),
    bar_lists.map(lambda bars: Const(tuple(bars))),
)
HOW = st.sampled_from(["async"] * 8 + ["sync", "yield", "yield", "bad_yield", "hang", "missing"])


def odd_frame(kind, n):
    frame = yahoo_frame(n, freq="1D") if kind in ("no_dividends", "no_splits", "no_close") else yahoo_frame(n)
    if kind == "no_dividends":
        return frame.drop(columns=["Dividends"])
    if kind == "no_splits":
        return frame.drop(columns=["Stock Splits"])
    if kind == "no_close":
        return frame.drop(columns=["Close"])
    if kind == "range_index":
        return frame.reset_index(drop=True)
    if kind == "int_index_name":
        return frame.rename_axis(0)
    if kind == "plain_dates":
        frame.index = pd.Index([dt.date(2025, 1, 2) + dt.timedelta(days=i) for i in range(n)], name="Date")
        return frame
    if kind == "naive":
        return frame.tz_localize(None)
    if kind == "text_close":
        return frame.assign(Close=["x"] * n)
    if kind == "numeric_text_close":
        return frame.assign(Close=["1.5"] * n)
    if kind == "nan_close":
        return frame.assign(Close=[math.nan] * n)
    if kind == "duplicate_close":
        return pd.concat([frame, frame[["Close"]]], axis=1)
    if kind == "only_close":
        return frame[["Close"]]
    if kind == "index_named_open":
        return frame.rename_axis("Open")
    raise AssertionError(kind)


ODD = ["no_dividends", "no_splits", "no_close", "range_index", "int_index_name", "plain_dates", "naive",
       "text_close", "numeric_text_close", "nan_close", "duplicate_close", "only_close", "index_named_open"]

good_yahoo = st.tuples(st.integers(1, 300), st.sampled_from(["America/New_York", "UTC", "Europe/Berlin"]),
                      st.sampled_from(["1min", "1D"]), st.sampled_from([(), ("Capital Gains",)])).map(
    lambda t: Const(yahoo_frame(t[0], tz=t[1], freq=t[2], extra=t[3])))
yahoo_plans = st.one_of(
    good_yahoo,
    st.tuples(st.integers(1, 300), st.sampled_from(["America/New_York", "UTC", "Europe/Berlin"]),
              st.sampled_from(["1min", "1D"]), st.sampled_from([(), ("Capital Gains",)])).map(
        lambda t: Const(yahoo_frame(t[0], tz=t[1], freq=t[2], extra=t[3]))),
    st.tuples(st.sampled_from(ODD), st.integers(1, 30)).map(lambda t: Const(odd_frame(*t))),
    st.sampled_from([Const(None), Const(pd.DataFrame()), Const(yahoo_frame(0)),
                     Const(pd.DataFrame(index=range(3))), Const(5), Const("frame"),
                     Raise(Boom), Raise(OSError), Raise(Abort)]),
)


@st.composite
def clients(draw):
    """How the client answers one invocation."""
    return {
        "connected": draw(st.sampled_from([True, True, True, False])),
        "resolver": (draw(HOW), draw(st.one_of(good_resolver, resolver_plans))),
        "broker": (draw(HOW), draw(broker_plans)),
        "yahoo": draw(yahoo_plans),
    }


# ---- how the command reads its words (a plain Python transliteration) ----

DEFAULT_COUNT = {"1m": 120, "5m": 78, "15m": 130, "30m": 130, "1h": 130, "day": 250, "week": 156,
                 "month": 60, "year": 120}
DATE_SHAPE = re.compile(r"^\d{4}-\d{2}-\d{2}$")


def is_date(s):
    return s in ("today", "yesterday") or DATE_SHAPE.match(s) is not None


def parse_date(s):
    today = dt.datetime.now().date()
    if s == "today":
        return today
    if s == "yesterday":
        return today - dt.timedelta(days=1)
    return dt.datetime.fromisoformat(s).date()


def mode_of(rest):
    if rest and rest[0] == "intraday":
        return "intraday"
    if rest and is_date(rest[0]):
        return "range"
    return "count"


def count_args(rest):
    period, adjust, i = "day", "none", 0
    count = DEFAULT_COUNT.get(period, 100)
    if i < len(rest) and rest[i] in PERIODS:
        period, i = rest[i], i + 1
        count = DEFAULT_COUNT.get(period, 100)
    if i < len(rest):
        try:
            count, i = int(rest[i]), i + 1
        except ValueError:
            pass
    if i < len(rest):
        adjust = rest[i]
    return period, count, adjust


def range_args(rest):
    start, end, period, adjust, i = parse_date(rest[0]), None, "day", "none", 1
    if i < len(rest) and is_date(rest[i]):
        end, i = parse_date(rest[i]), i + 1
    if i < len(rest) and rest[i] in PERIODS:
        period, i = rest[i], i + 1
    if i < len(rest):
        adjust = rest[i]
    return start, end or dt.datetime.now().date(), period, adjust


def strip_tz(df):
    try:
        df["date"] = df["date"].dt.tz_localize(None)
    except Exception:
        pass
    return df


def normalize(hist):
    df = hist.reset_index()
    first = str(df.columns[0])
    df = df.rename(columns={first: "date", "Open": "open", "High": "high", "Low": "low", "Close": "close",
                            "Volume": "volume"})
    for label in ("Dividends", "Stock Splits"):
        if label in df.columns:
            df = df.drop(columns=[label])
    df["average"] = df["close"].astype(float)
    df["barCount"] = 1
    try:
        df["date"] = df["date"].dt.tz_localize(None)
    except (AttributeError, TypeError):
        pass
    return df.convert_dtypes()


def yahoo_outcome(plan):
    """("nodata" | "frame" | "raises", normalised frame or exception type) for a Yahoo answer."""
    if isinstance(plan, Raise):
        return ("raises", plan.cls) if not issubclass(plan.cls, Exception) else ("nodata", None)
    hist = plan.make()
    try:
        if hist is None or hist.empty:
            return "nodata", None
        return "frame", normalize(hist)
    except Exception as e:
        return "raises", type(e)


def unhashable_symbol_errors(plan):
    """A resolved symbol that cannot be hashed makes every cache look-up of the fallback fail."""
    pair = None
    if isinstance(plan, Const) and type(plan.value) in (tuple, list) and len(plan.value) == 2:
        pair = plan.value
    elif isinstance(plan, Items) and len(plan.items) == 2 and plan.fail_after is None:
        pair = plan.items
    if pair is None:
        return []
    try:
        hash(pair[0])
    except Exception as e:
        return [type(e)]
    return []


def assert_same_records(got, expected):
    assert len(got) == len(expected)
    if expected:
        assert list(got[0]) == list(expected[0])
    pd.testing.assert_frame_equal(pd.DataFrame(got), pd.DataFrame(expected))


# ---- one invocation ----


async def drive(command, reached):
    """Await run() as the client does; cancel it once a fake hangs on purpose."""
    task = asyncio.ensure_future(command.run())
    hang = asyncio.ensure_future(reached.wait())
    done, _ = await asyncio.wait({task, hang}, timeout=30, return_when=asyncio.FIRST_COMPLETED)
    hang.cancel()
    cancelled = task not in done
    if cancelled:
        task.cancel()
    try:
        return "result", await task, cancelled
    except BaseException as e:  # noqa: BLE001 - the outcome is what is checked
        return "raised", e, cancelled


def entries():
    cache = kline._kline_cache
    return {} if cache is None else dict(cache._entries)


def check_invocation(symbol, rest, client, yahoo):
    reached = asyncio.Event()
    state = State(client["connected"], *client["resolver"], reached)
    broker = Broker(*client["broker"], reached)
    yahoo.calls.clear()
    yahoo_plan = client["yahoo"]
    yahoo.answer = lambda sym, kwargs: yahoo_plan.make()

    command = kline.IOpKline()
    command.symbol, command.rest, command.state = symbol, rest, state
    command.ib = None if client["broker"][0] == "missing" else broker

    before = entries()
    kind, outcome, cancelled = asyncio.run(drive(command, reached))
    after = entries()
    note(f"outcome: {kind} {outcome!r:.300}")
    event(kind, type(outcome).__name__ if kind == "raised" else
          ",".join(k for k in outcome if k in ("error", "cached", "source", "type")) + f" {outcome.get('source')}")

    words = rest if rest else []
    is_list = type(words) is list
    # the mode is read from any sequence; only the requests that take the words insist on a list
    mode = mode_of(words) if all(type(w) is str for w in words[:1]) else None
    resolved_seen = state.asked > 0

    # -- exceptions --
    if kind == "raised":
        if cancelled:
            assert isinstance(outcome, asyncio.CancelledError)
            assert after.keys() == before.keys()
            return
        allowed = [Abort]
        if not is_list or any(type(w) is not str for w in words):
            allowed.append(TypeError)
        if mode == "range":
            for w in words[:2]:
                if type(w) is str and is_date(w):
                    try:
                        parse_date(w)
                    except ValueError:
                        allowed.append(ValueError)
        outcome_kind, detail = yahoo_outcome(yahoo_plan)
        if outcome_kind == "raises":
            allowed.append(detail)
        allowed += unhashable_symbol_errors(client["resolver"][1])
        assert isinstance(outcome, tuple(allowed)), f"{type(outcome).__name__}: {outcome!r:.200} not in {allowed}"
        assert not isinstance(outcome, Boom)
        if isinstance(outcome, Abort):
            assert any(isinstance(p, Raise) and p.cls is Abort
                       for p in (client["resolver"][1], client["broker"][1], yahoo_plan))
        assert {k: id(v) for k, v in after.items()} == {k: id(v) for k, v in before.items()}, \
            "a failed request left bars in the cache"
        return

    # -- results --
    result = outcome
    assert not cancelled
    assert type(result) is dict
    if not symbol:
        assert result == {"error": "No symbol provided"}
        assert state.asked == 0 and not broker.calls and not yahoo.calls
        assert after == before
        return
    assert mode is not None, "run() answered words that cannot be read"
    keys = list(result)
    if not client["connected"]:
        assert not resolved_seen and not broker.calls
        assert result.get("source") != "ibkr"

    if "error" in result:
        assert {k: id(v) for k, v in after.items()} == {k: id(v) for k, v in before.items()}, \
            "a failed request left bars in the cache"
        if "symbol" in result:
            assert result["symbol"] is symbol or resolved_seen
        if mode == "count":
            assert keys == ["error", "symbol"] and result["error"] == "No data returned"
        elif mode == "intraday":
            assert keys == ["error", "symbol"] and result["error"] == "No intraday data"
        else:
            start, end, _, _ = range_args(words)
            if start >= end:
                assert result == {"error": "Start must be before end", "start": str(start), "end": str(end)}
            else:
                assert keys == ["error", "symbol", "start", "end"] and result["error"] == "No data in range"
                assert (result["start"], result["end"]) == (str(start), str(end))
        assert yahoo_outcome(yahoo_plan)[0] == "nodata" or result.get("error") == "Start must be before end"
        return

    bars = result["bars"]
    assert type(bars) is list
    source = result.get("source")
    cached = result.get("cached")
    if mode == "count":
        period, count, adjust = count_args(words)
        head = ["symbol", "period", "count", "adjust", "bars"]
        assert keys in (head + ["source"], head + ["cached", "source"], head + ["cached"]), keys
        assert (result["period"], result["adjust"]) == (period, adjust)
        assert result["count"] == len(bars)
    elif mode == "range":
        start, end, period, adjust = range_args(words)
        head = ["symbol", "period", "start", "end", "adjust", "bars"]
        assert keys in (head + ["source"], head + ["cached", "source"], head + ["cached"]), keys
        assert [result[k] for k in ("period", "start", "end", "adjust")] == [period, str(start), str(end), adjust]
    else:
        assert keys == ["symbol", "type", "bars", "source"] and result["type"] == "intraday"
        assert source in ("ibkr", "yfinance", "cache")
    if cached is not None:
        assert cached is True
    assert source in (None, "ibkr", "yfinance", "cache")
    if source == "ibkr":
        assert client["connected"] and resolved_seen
    if cached and source is not None:
        assert source == "ibkr"
    assert result["symbol"] is symbol or resolved_seen

    # where the bars came from and what the cache holds now
    assert any(v is bars for v in after.values()), "returned bars are not the cached list"
    was_cached = any(v is bars for v in before.values())
    new = [k for k in after if k not in before or after[k] is not before[k]]
    assert len(new) <= 1
    if was_cached:
        assert cached or (mode == "intraday" and source in ("ibkr", "cache"))
        return
    assert source != "cache"
    if cached:  # larger-count hit: a new list under the exact key, cut from a longer stored one
        assert mode == "count" and len(new) == 1 and after[new[0]] is bars
        return
    assert len(new) == 1 and after[new[0]] is bars
    if source == "ibkr":
        answer = client["broker"][1].make()
        if isinstance(answer, list):
            kept = answer[-count:] if mode == "count" else answer
            expected = strip_tz(pd.DataFrame(kept).convert_dtypes()).to_dict(orient="records")
            assert_same_records(bars, expected)
    else:
        assert source == "yfinance"
        outcome_kind, frame = yahoo_outcome(yahoo_plan)
        assert outcome_kind == "frame"
        expected = frame.to_dict(orient="records")
        if mode == "count":
            expected = expected[-count:]
        assert_same_records(bars, expected)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                        HealthCheck.too_slow,
                                                                        HealthCheck.data_too_large])
@given(symbol=symbols, rest=rest_values, invocations=st.lists(clients(), min_size=1, max_size=3))
def test_any_words_and_any_client_answer_end_in_a_result_or_an_allowed_exception(symbol, rest, invocations,
                                                                                 monkeypatch, yahoo):
    """The same words run up to three times against one cache, so later runs meet hits."""
    kline._kline_cache = None
    monkeypatch.setattr(kline, "logger", Silent())
    monkeypatch.setattr(kline, "printFrame", silent_print)
    for client in invocations:
        check_invocation(symbol, list(rest) if type(rest) is list else rest, client, yahoo)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(symbol=st.sampled_from(["AAPL", "MSFT"]), first=st.integers(1, 60), second=st.integers(-3, 80),
       period=st.sampled_from(["day", "5m", "d", "week"]), adjust=st.sampled_from([[], ["adj"]]),
       connected=st.booleans())
def test_larger_and_exact_count_hits_serve_the_stored_bars(symbol, first, second, period, adjust, connected,
                                                          monkeypatch, yahoo):
    """A smaller count after a larger one is cut from the stored list; an equal count is the stored list."""
    kline._kline_cache = None
    monkeypatch.setattr(kline, "logger", Silent())
    monkeypatch.setattr(kline, "printFrame", silent_print)
    yahoo.answer = yahoo_frame(100, freq="1D")

    def invoke(count):
        command = kline.IOpKline()
        command.symbol, command.rest = symbol, [period, str(count)] + adjust
        command.state = State(connected, "async", Const((symbol, Stock(symbol, "SMART", "USD"))), None)
        command.ib = Broker("async", Const(daily_bars(100)), None)
        return asyncio.run(command.run())

    stored = invoke(first)
    assert stored["count"] == min(first, 100) and "cached" not in stored
    again = invoke(second)
    if second == first:
        assert again["bars"] is stored["bars"] and again["cached"] is True
    elif 0 < second < first:
        assert again["cached"] is True and again["count"] == second
        assert again["bars"] == stored["bars"][-second:]
        assert invoke(second)["bars"] is again["bars"]  # now an exact hit
    else:
        assert "cached" not in again
    assert list(again)[-1] == ("source" if connected or "cached" not in again else "cached")


# ---- the word functions on any text ----


@settings(max_examples=EXAMPLES * 5, deadline=None)
@given(s=st.one_of(ANY_TEXT, date_words, number_words, long_words))
def test_date_and_period_words_of_any_text(s):
    assert kline._is_date(s) is is_date(s)
    assert kline._is_period(s) is (s in PERIODS)
    if is_date(s):
        try:
            expected = parse_date(s)
        except ValueError as e:
            with pytest.raises(ValueError) as raised:
                kline._parse_date(s)
            assert type(raised.value) is type(e)
        else:
            assert kline._parse_date(s) == expected


@settings(max_examples=EXAMPLES * 5, deadline=None)
@given(days=st.one_of(st.integers(-10**30, 10**30), st.floats(allow_nan=True, allow_infinity=True), st.booleans()))
def test_durations_of_any_number(days):
    try:
        n = int(days)
    except (ValueError, OverflowError) as e:
        with pytest.raises(type(e)):
            kline._calc_duration(days)
        return
    expected = f"{n} D" if n <= 365 else f"{math.ceil(n / 365)} Y"
    assert kline._calc_duration(days) == expected
