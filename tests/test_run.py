"""The dispatcher run(): symbol check, gateway check, symbol resolution, mode choice and fallback."""

from __future__ import annotations

import asyncio
import copy
import datetime as dt
import gc
import tracemalloc

import psutil
import pytest
from ib_async import ContFuture, Contract, Future, Stock

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, minute_bars, run

KlineCache = kline.KlineCache
STOCK = Stock("AAPL", "SMART", "USD")
ARABIC_DATE = "\u0662\u0660\u0662\u0665-\u0660\u0661-\u0660\u0665"


class RealFallbackReached(BaseException):
    """Raised if a test reaches the Yahoo Finance fallback itself."""


@pytest.fixture(autouse=True)
def quiet(logs, printed):
    """Every test records log lines and tables instead of writing them to the terminal."""
    return logs, printed


@pytest.fixture(autouse=True)
def no_real_fallback(monkeypatch):
    """The Yahoo Finance fallback itself is never reached: each test replaces it on its command."""
    async def refuse(self, rest):
        raise RealFallbackReached(rest)

    monkeypatch.setattr(kline.IOpKline, "_run_yfinance", refuse)


class Fallback:
    """Replaces _run_yfinance on one command; records (symbol, rest) and answers in turn.

    Each answer is returned, or raised when it is an exception; the last answer repeats.
    """

    def __init__(self, obj, *answers):
        self.answers = list(answers) or [{"source": "yfinance", "bars": []}]
        self.calls = []

        async def fallback(rest):
            self.calls.append((obj.symbol, rest))
            answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
            if isinstance(answer, BaseException):
                raise answer
            return answer

        obj._run_yfinance = fallback


def resolving(symbol, contract=STOCK):
    return FakeState(resolve=lambda typed: (symbol, contract))


def iso_error(word):
    try:
        dt.datetime.fromisoformat(word)
    except ValueError as e:
        return str(e)
    raise AssertionError(f"{word!r} parses")


def failed(symbol, text):
    return ("warning", f"[{symbol}] IBKR failed ({text}), falling back to yfinance")


def returned_error(symbol, text):
    return ("warning", f"[{symbol}] IBKR returned error ({text}), falling back to yfinance")


# =====================================================================
# step 1: no symbol
# =====================================================================


class WatchedKline(kline.IOpKline):
    """Records every read of rest and state."""

    def __getattribute__(self, name):
        if name in ("rest", "state"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("symbol", ["", None])
def test_no_symbol_reads_nothing_else(logs, symbol):
    obj = WatchedKline()
    obj.reads = []
    obj.symbol = symbol
    obj.rest = ["day", "100"]
    obj.state = FakeState()
    obj.ib = FakeIB(daily_bars(3))
    fallback = Fallback(obj)
    obj.reads.clear()

    result = run(obj.run())

    assert result == {"error": "No symbol provided"}
    assert list(result) == ["error"]
    assert logs.lines == [("error", "No symbol provided")]
    assert obj.reads == []
    assert obj.state.asked == [] and obj.ib.calls == [] and fallback.calls == []


class PositionalOnlyState:
    """Application state whose resolver takes the symbol by position only."""

    connected = True

    def __init__(self):
        self.asked = []

    async def positionalQuoteRepopulate(self, symbol, /):
        self.asked.append(symbol)
        return symbol, STOCK


def test_run_reads_rest_once_and_state_for_each_use(printed):
    obj = WatchedKline()
    obj.reads = []
    obj.symbol = "AAPL"
    obj.rest = ["day", "100"]
    obj.state = PositionalOnlyState()
    obj.ib = FakeIB([])
    fallback = Fallback(obj)
    obj.reads.clear()

    run(obj.run())

    assert obj.reads.count("rest") == 1
    assert obj.reads.count("state") == 2
    assert obj.state.asked == ["AAPL"]
    assert fallback.calls == [("AAPL", ["day", "100"])]


@pytest.mark.parametrize("missing", ["symbol", "rest", "state"])
def test_a_command_missing_its_fields_raises_attribute_error(missing):
    obj = kline.IOpKline()
    values = {"symbol": "AAPL", "rest": [], "state": FakeState(connected=False)}
    for name, value in values.items():
        if name != missing:
            setattr(obj, name, value)
    if missing == "state":
        obj.state = None
    Fallback(obj)
    with pytest.raises(AttributeError):
        run(obj.run())


# =====================================================================
# step 3: no gateway
# =====================================================================


@pytest.mark.parametrize("connected", [False, 0, None, ""])
@pytest.mark.parametrize("rest", [["day", "100"], ["intraday"], ["2025-01-01"], []])
def test_no_gateway_falls_back_with_the_typed_symbol(logs, connected, rest):
    state = FakeState(connected=connected, resolve=("RESOLVED", STOCK))
    obj = make_command("AAPL", rest, state=state)
    answer = {"symbol": "AAPL", "source": "yfinance"}
    fallback = Fallback(obj, answer)

    result = run(obj.run())

    assert result is answer
    assert result == {"symbol": "AAPL", "source": "yfinance"}
    assert fallback.calls == [("AAPL", rest)]
    if rest:
        assert fallback.calls[0][1] is rest
    assert state.asked == []
    assert obj.ib.calls == []
    assert logs.lines == [("info", "[AAPL] No gateway, using yfinance fallback")]


def test_no_gateway_fallback_exception_leaves_run(logs):
    obj = make_command("AAPL", ["day"], state=FakeState(connected=False))
    failure = LookupError("no such ticker")
    Fallback(obj, failure)
    with pytest.raises(LookupError) as info:
        run(obj.run())
    assert info.value is failure
    assert logs.lines == [("info", "[AAPL] No gateway, using yfinance fallback")]


class Record(dict):
    pass


@pytest.mark.parametrize(
    "answer, error", [([1], TypeError), ("text", TypeError), (Record(a=1), TypeError), (None, None)]
)
def test_no_gateway_fallback_answer_must_be_exactly_a_dict_or_none(answer, error):
    obj = make_command("AAPL", ["day"], state=FakeState(connected=False))
    Fallback(obj, answer)
    if error is None:
        assert run(obj.run()) is None
    else:
        with pytest.raises(error):
            run(obj.run())


# =====================================================================
# step 6: unresolved symbol
# =====================================================================


@pytest.mark.parametrize("found", [None, "", 0, False, ()])
def test_unresolved_symbol_falls_back_with_the_typed_symbol(logs, found):
    state = FakeState(resolve=(found, STOCK))
    rest = ["day", "100"]
    obj = make_command("AAPL", rest, state=state)
    answer = {"error": "No data returned", "symbol": "AAPL"}
    fallback = Fallback(obj, answer)

    result = run(obj.run())

    assert result is answer
    assert state.asked == ["AAPL"]
    assert fallback.calls == [("AAPL", rest)] and fallback.calls[0][1] is rest
    assert obj.symbol == "AAPL"
    assert obj.ib.calls == []
    assert logs.lines == [("error", "Symbol not found: AAPL")]


def test_unresolved_symbol_fallback_that_raises_once_runs_again(logs):
    rest = ["5m"]
    obj = make_command("AAPL", rest, state=FakeState(resolve=(None, None)))
    second = {"symbol": "AAPL", "source": "yfinance"}
    fallback = Fallback(obj, RuntimeError("yahoo down"), second)

    result = run(obj.run())

    assert result is second
    assert fallback.calls == [("AAPL", rest), ("AAPL", rest)]
    assert fallback.calls[1][1] is rest
    assert logs.lines == [("error", "Symbol not found: AAPL"), failed("AAPL", "yahoo down")]


def test_unresolved_symbol_fallback_that_raises_twice_lets_the_second_exception_out(logs):
    obj = make_command("AAPL", ["5m"], state=FakeState(resolve=("", STOCK)))
    first, second = RuntimeError("first"), KeyError("second")
    fallback = Fallback(obj, first, second)

    with pytest.raises(KeyError) as info:
        run(obj.run())

    assert info.value is second
    assert len(fallback.calls) == 2
    assert logs.lines == [("error", "Symbol not found: AAPL"), failed("AAPL", "first")]


def test_unresolved_symbol_fallback_returning_no_dict_is_handled_like_an_exception(logs):
    obj = make_command("AAPL", ["day"], state=FakeState(resolve=(None, STOCK)))
    second = {"symbol": "AAPL"}
    fallback = Fallback(obj, ["not", "a", "dict"], second)

    result = run(obj.run())

    assert result is second
    assert len(fallback.calls) == 2
    assert [level for level, _ in logs.lines] == ["error", "warning"]
    assert logs.lines[1][1].startswith("[AAPL] IBKR failed (")


# =====================================================================
# steps 5 and 7 to 9: resolver answers, write-back, contract
# =====================================================================


class NoTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")

    def __str__(self):
        return "NoTruth"


@pytest.mark.parametrize(
    "answer, text",
    [
        (("AAPL", STOCK, "extra"), "too many values to unpack (expected 2)"),
        (["AAPL", STOCK, "extra"], "too many values to unpack (expected 2)"),
        (("AAPL",), "need more than 1 value to unpack"),
        (lambda s: iter(["AAPL", STOCK, 1]), "too many values to unpack (expected 2)"),
        (lambda s: iter(["AAPL"]), "need more than 1 value to unpack"),
        ((NoTruth(), STOCK), "no truth value"),
        (RuntimeError("resolver down"), "resolver down"),
        (None, None),  # not iterable: TypeError
        (5, None),
        (lambda s: object(), None),
    ],
)
def test_resolver_garbage_falls_back_with_the_typed_symbol(logs, answer, text):
    if answer is None:
        state = FakeState(resolve=lambda s: None)
    else:
        state = FakeState(resolve=answer)
    rest = ["day", "100"]
    obj = make_command("aapl", rest, state=state)
    result_answer = {"source": "yfinance"}
    fallback = Fallback(obj, result_answer)

    result = run(obj.run())

    assert result is result_answer
    assert fallback.calls == [("aapl", rest)]
    assert obj.symbol == "aapl"
    assert obj.ib.calls == []
    assert len(logs.lines) == 1
    level, line = logs.lines[0]
    assert level == "warning"
    if text is not None:
        assert line == f"[aapl] IBKR failed ({text}), falling back to yfinance"
    else:
        assert line.startswith("[aapl] IBKR failed (") and line.endswith("), falling back to yfinance")


@pytest.mark.parametrize("contract", [None, "", 0])
def test_false_contract_is_refused_after_the_symbol_was_written_back(logs, contract):
    ib = FakeIB(daily_bars(3))
    obj = make_command("aapl", ["day", "3"], state=resolving("AAPL", contract), ib=ib)
    fallback = Fallback(obj)

    result = run(obj.run())

    if __debug__:
        assert logs.lines == [failed("AAPL", "")]
        assert fallback.calls == [("AAPL", ["day", "3"])]
        assert ib.calls == []
        assert result is fallback.answers[0]
    else:
        assert ib.calls[0][0] == (contract,)
        assert result["source"] == "ibkr"
    assert obj.symbol == "AAPL"


@pytest.mark.parametrize(
    "rest", [["day", "3"], ["2025-01-01", "2025-06-01"], ["intraday"]], ids=["count", "range", "intraday"]
)
@pytest.mark.parametrize("cls", ["Future", "subclass"])
def test_futures_contract_is_copied_as_a_continuous_future(printed, rest, cls):
    class MyFuture(Future):
        pass

    make = Future if cls == "Future" else MyFuture
    original = make("ES", "202503", "CME", currency="USD")
    before = copy.deepcopy(vars(original))
    ib = FakeIB(daily_bars(3))
    obj = make_command("ES", rest, state=resolving("ES", original), ib=ib)
    Fallback(obj, RealFallbackReached("fallback"))

    result = run(obj.run())

    sent = ib.calls[0][0][0]
    assert sent is not original
    assert type(sent) is make
    assert sent.secType == "CONTFUT"
    assert (sent.symbol, sent.lastTradeDateOrContractMonth, sent.exchange, sent.currency) == (
        "ES",
        "202503",
        "CME",
        "USD",
    )
    assert original.secType == "FUT"
    assert vars(original) == before
    assert result["source"] == "ibkr"


@pytest.mark.parametrize(
    "contract",
    [STOCK, Contract(secType="FUT", symbol="ES"), ContFuture("ES", "CME"), object()],
    ids=["stock", "plain-contract", "contfuture", "object"],
)
def test_other_contracts_are_passed_on_unchanged(printed, contract):
    secType = getattr(contract, "secType", None)
    ib = FakeIB(daily_bars(3))
    obj = make_command("AAPL", ["day", "3"], state=resolving("AAPL", contract), ib=ib)
    Fallback(obj, RealFallbackReached("fallback"))

    run(obj.run())

    assert ib.calls[0][0][0] is contract
    assert getattr(contract, "secType", None) == secType


def test_futures_class_is_looked_up_at_each_invocation(monkeypatch, printed):
    monkeypatch.setattr(kline, "Future", Stock)
    stock = Stock("AAPL", "SMART", "USD")
    ib = FakeIB(daily_bars(3))
    obj = make_command("AAPL", ["day", "3"], state=resolving("AAPL", stock), ib=ib)
    Fallback(obj, RealFallbackReached("fallback"))

    run(obj.run())

    sent = ib.calls[0][0][0]
    assert sent is not stock and sent.secType == "CONTFUT" and stock.secType == "STK"


def test_failing_futures_copy_falls_back_with_the_resolved_symbol(logs):
    class Uncopyable(Future):
        def __copy__(self):
            raise RuntimeError("copy failed")

    obj = make_command("es", ["day"], state=resolving("ES", Uncopyable("ES", "202503", "CME")))
    fallback = Fallback(obj)

    run(obj.run())

    assert logs.lines == [failed("ES", "copy failed")]
    assert fallback.calls == [("ES", ["day"])]
    assert obj.ib.calls == []


def test_missing_future_name_is_a_name_error_that_falls_back(monkeypatch, logs):
    monkeypatch.delattr(kline, "Future")
    obj = make_command("AAPL", ["day"])
    fallback = Fallback(obj)

    run(obj.run())

    assert logs.lines == [failed("AAPL", "name 'Future' is not defined")]
    assert fallback.calls == [("AAPL", ["day"])]


# =====================================================================
# step 10: mode choice
# =====================================================================


class BrokerRecorder:
    """Replaces the three broker requests on one command and records which one runs."""

    GOOD = object()

    def __init__(self, obj, answer=GOOD):
        self.calls = []
        self.answer = answer

        def make(name):
            async def request(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return {"symbol": obj.symbol} if self.answer is BrokerRecorder.GOOD else self.answer

            return request

        for name in ("_kline", "_history", "_intraday"):
            setattr(obj, name, make(name))


@pytest.mark.parametrize(
    "rest, mode",
    [
        ([], "_kline"),
        (["intraday"], "_intraday"),
        (["intraday", "5m", "100"], "_intraday"),
        (["intraday", None, 5], "_intraday"),
        (["Intraday"], "_kline"),
        (["INTRADAY"], "_kline"),
        (["today"], "_history"),
        (["yesterday", "5m"], "_history"),
        (["2025-01-01"], "_history"),
        (["2025-01-01", "2025-06-01", "day"], "_history"),
        (["2025-13-45"], "_history"),
        ([ARABIC_DATE], "_history"),
        (["2025-01-05\n"], "_history"),
        (["2025-1-1"], "_kline"),
        (["20250101"], "_kline"),
        ([" 2025-01-01"], "_kline"),
        (["Today"], "_kline"),
        (["day", "100"], "_kline"),
        (["5m", "intraday"], "_kline"),
        (["100", "2025-01-01"], "_kline"),
    ],
)
def test_mode_is_chosen_from_the_first_word(logs, rest, mode):
    obj = make_command("AAPL", rest, state=resolving("AAPL"))
    broker = BrokerRecorder(obj)
    Fallback(obj, RealFallbackReached("fallback"))

    result = run(obj.run())

    assert len(broker.calls) == 1
    name, args, kwargs = broker.calls[0]
    assert name == mode
    assert kwargs == {}
    assert args[0] is STOCK
    if mode == "_intraday":
        assert len(args) == 1
    else:
        assert len(args) == 2
        assert args[1] is rest if rest else (type(args[1]) is list and args[1] == [])
    assert list(result.items()) == [("symbol", "AAPL"), ("source", "ibkr")]
    assert logs.records == []


@pytest.mark.parametrize("rest", [None, [], ""])
def test_no_words_give_a_count_request_with_an_empty_list(rest):
    obj = make_command("AAPL", [])
    obj.rest = rest
    broker = BrokerRecorder(obj, answer={"error": "No data returned", "symbol": "AAPL"})
    fallback = Fallback(obj)

    run(obj.run())

    name, args, _ = broker.calls[0]
    assert name == "_kline"
    given = args[1]
    assert type(given) is list and given == []
    assert fallback.calls[0][1] is given  # the one list goes to every request


# =====================================================================
# step 10: results
# =====================================================================

COUNT_KEYS = ["symbol", "period", "count", "adjust", "bars"]
RANGE_KEYS = ["symbol", "period", "start", "end", "adjust", "bars"]


def stored_count(cache, count):
    cache.set(KlineCache.count_key("AAPL", "day", "none", count), [{"close": float(i)} for i in range(count)])


def stored_range(cache):
    cache.set(KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"), [])


def stored_intraday(cache):
    cache.set(KlineCache.intraday_key("AAPL"), [{"close": 1.0}])


@pytest.mark.parametrize(
    "rest, prepare, keys, cached",
    [
        (["day", "3"], None, COUNT_KEYS + ["source"], False),
        (["day", "3"], lambda c: stored_count(c, 3), COUNT_KEYS + ["cached", "source"], True),
        (["day", "3"], lambda c: stored_count(c, 10), COUNT_KEYS + ["cached", "source"], True),
        (["2025-01-01", "2025-06-01"], None, RANGE_KEYS + ["source"], False),
        (["2025-01-01", "2025-06-01"], stored_range, RANGE_KEYS + ["cached", "source"], True),
        (["intraday"], None, ["symbol", "type", "bars", "source"], False),
        (["intraday"], stored_intraday, ["symbol", "type", "bars", "source"], False),
    ],
    ids=["count-fresh", "count-exact-hit", "count-larger-hit", "range-fresh", "range-hit", "intraday-fresh", "intraday-hit"],
)
def test_good_broker_results_reach_the_client_with_source_ibkr(logs, printed, cache, rest, prepare, keys, cached):
    if prepare is not None:
        prepare(cache)
    ib = FakeIB(minute_bars(3) if rest == ["intraday"] else daily_bars(3))
    obj = make_command("aapl", rest, state=resolving("AAPL"), ib=ib)
    fallback = Fallback(obj)

    result = run(obj.run())

    assert list(result) == keys
    assert result["source"] == "ibkr"
    assert result["symbol"] == "AAPL"
    assert result.get("cached", False) is cached
    assert fallback.calls == []
    assert obj.symbol == "AAPL"
    assert obj.state.asked == ["aapl"]
    assert [level for level, _ in logs.lines if level != "info"] == []
    assert all(text.startswith("[AAPL] ") for text in logs.texts())
    assert len(ib.calls) == (0 if prepare is not None else 1)


@pytest.mark.parametrize(
    "rest, answer, text",
    [
        (["day", "100"], [], "No data returned"),
        ([], None, "No data returned"),
        (["2025-01-01", "2025-06-01"], [], "No data in range"),
        (["today"], daily_bars(3), "Start must be before end"),
        (["2025-06-01", "2025-01-01"], daily_bars(3), "Start must be before end"),
        (["intraday"], None, "No intraday data"),
    ],
)
def test_broker_error_result_falls_back_with_the_resolved_symbol(logs, printed, rest, answer, text):
    obj = make_command("aapl", rest, state=resolving("AAPL"), ib=FakeIB(answer))
    fallback_answer = {"error": "No data returned", "symbol": "AAPL"}
    fallback = Fallback(obj, fallback_answer)

    result = run(obj.run())

    assert result is fallback_answer
    assert fallback.calls == [("AAPL", rest)]
    assert logs.lines[-1] == returned_error("AAPL", text)
    assert [level for level, _ in logs.lines].count("warning") == 1


def test_broker_error_result_worked_example(logs, printed):
    obj = make_command("AAPL", ["day", "100"], ib=FakeIB([]))
    fallback = Fallback(obj)

    run(obj.run())

    assert logs.lines == [
        ("info", "[AAPL] kline: period=day (1 day), count=100, duration=140 D, what=TRADES"),
        ("error", "[AAPL] No data returned"),
        ("warning", "[AAPL] IBKR returned error (No data returned), falling back to yfinance"),
    ]
    assert fallback.calls == [("AAPL", ["day", "100"])]


@pytest.mark.parametrize(
    "broker_answer, line",
    [
        ({}, returned_error("AAPL", "None")),
        (None, failed("AAPL", "'NoneType' object has no attribute 'get'")),
        ({"error": "custom", "symbol": "AAPL", "bars": [1]}, returned_error("AAPL", "custom")),
    ],
)
def test_false_or_error_broker_results_fall_back(logs, broker_answer, line):
    obj = make_command("aapl", ["day"], state=resolving("AAPL"))
    broker = BrokerRecorder(obj, broker_answer)
    fallback = Fallback(obj)

    result = run(obj.run())

    assert [name for name, _, _ in broker.calls] == ["_kline"]
    assert logs.lines == [line]
    assert fallback.calls == [("AAPL", ["day"])]
    assert result is fallback.answers[0]


@pytest.mark.parametrize(
    "rest, answer, text",
    [
        (["day", "100"], ConnectionError("gateway dropped"), "gateway dropped"),
        (["2025-01-01"], TimeoutError("timed out"), "timed out"),
        (["intraday"], ValueError("bad bars"), "bad bars"),
        (["2025-13-01"], daily_bars(3), iso_error("2025-13-01")),
        (["2025-02-30", "day"], daily_bars(3), iso_error("2025-02-30")),
    ],
)
def test_broker_exception_falls_back_with_the_resolved_symbol(logs, printed, rest, answer, text):
    obj = make_command("aapl", rest, state=resolving("AAPL"), ib=FakeIB(answer))
    fallback = Fallback(obj)

    result = run(obj.run())

    assert result is fallback.answers[0]
    assert fallback.calls == [("AAPL", rest)]
    assert logs.lines[-1] == failed("AAPL", text)
    assert [level for level, _ in logs.lines].count("warning") == 1


@pytest.mark.parametrize(
    "rest, broker_answer",
    [(["day"], []), (["day"], ConnectionError("down")), (["2025-13-01"], daily_bars(3))],
    ids=["error-result", "broker-exception", "bad-date"],
)
def test_fallback_exception_after_a_broker_failure_leaves_run(logs, printed, rest, broker_answer):
    obj = make_command("AAPL", rest, ib=FakeIB(broker_answer))
    failure = OSError("yahoo unreachable")
    fallback = Fallback(obj, failure)

    with pytest.raises(OSError) as info:
        run(obj.run())

    assert info.value is failure
    assert len(fallback.calls) == 1
    assert logs.lines[-1][0] == "warning"


class Stop(BaseException):
    pass


@pytest.mark.parametrize("failure", [Stop("stop"), asyncio.CancelledError()], ids=["base-exception", "cancelled"])
@pytest.mark.parametrize("where", ["resolver", "broker"])
def test_exceptions_outside_exception_are_not_caught(logs, printed, failure, where):
    if where == "resolver":
        obj = make_command("AAPL", ["day"], state=FakeState(resolve=failure))
    else:
        obj = make_command("AAPL", ["day"], ib=FakeIB(failure))
    fallback = Fallback(obj)

    with pytest.raises(type(failure)):
        run(obj.run())

    assert fallback.calls == []
    assert [level for level, _ in logs.lines if level == "warning"] == []


class SlowState(FakeState):
    """A resolver that really waits before it answers."""

    async def positionalQuoteRepopulate(self, symbol):
        await asyncio.sleep(0.01)
        return await super().positionalQuoteRepopulate(symbol)


class SlowIB(FakeIB):
    """A broker client that really waits before it answers."""

    def __init__(self, answer, delay=0.01):
        super().__init__(answer)
        self.delay = delay

    async def reqHistoricalDataAsync(self, *args, **kwargs):
        await asyncio.sleep(self.delay)
        return await super().reqHistoricalDataAsync(*args, **kwargs)


@pytest.mark.parametrize(
    "rest, broker_answer, source",
    [
        (["day", "3"], daily_bars(3), "ibkr"),
        (["2025-01-01", "2025-06-01"], daily_bars(3), "ibkr"),
        (["intraday"], minute_bars(3), "ibkr"),
        (["day", "3"], [], "yfinance"),
        (["day", "3"], ConnectionError("down"), "yfinance"),
    ],
)
def test_run_across_real_suspensions(printed, rest, broker_answer, source):
    obj = make_command("aapl", rest, state=SlowState(resolve=("AAPL", STOCK)), ib=SlowIB(broker_answer))

    async def slow_fallback(rest):
        await asyncio.sleep(0.01)
        return {"symbol": obj.symbol, "source": "yfinance"}

    obj._run_yfinance = slow_fallback

    result = run(obj.run())

    assert result["source"] == source
    assert result["symbol"] == "AAPL"


def test_many_commands_interleave_on_one_loop(printed, cache):
    async def one(i):
        obj = make_command(
            f"s{i}", ["day", "3"], state=SlowState(resolve=(f"S{i}", STOCK)), ib=SlowIB(daily_bars(3), delay=0.001 * (i % 5))
        )
        Fallback(obj, RealFallbackReached("fallback"))
        return await obj.run()

    async def all_of_them():
        return await asyncio.gather(*(one(i) for i in range(40)))

    results = run(all_of_them())

    assert [r["symbol"] for r in results] == [f"S{i}" for i in range(40)]
    assert all(cache.get(KlineCache.count_key(f"S{i}", "day", "none", 3)) is r["bars"] for i, r in enumerate(results))


@pytest.mark.parametrize("where", ["resolver", "broker"])
def test_cancelling_a_waiting_run_leaves_without_falling_back(logs, printed, where):
    if where == "resolver":
        state = SlowState()
        ib = FakeIB(daily_bars(3))
    else:
        state = FakeState()
        ib = SlowIB(daily_bars(3), delay=10)
    obj = make_command("AAPL", ["day", "3"], state=state, ib=ib)
    fallback = Fallback(obj)

    async def cancel_soon():
        task = asyncio.ensure_future(obj.run())
        await asyncio.sleep(0.005 if where == "resolver" else 0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(asyncio.wait_for(cancel_soon(), 5))

    assert fallback.calls == []
    assert [line for line in logs.lines if line[0] == "warning"] == []


def test_run_makes_a_coroutine_named_run():
    obj = make_command("AAPL", [])
    coro = obj.run()
    try:
        assert coro.__name__ == "run"
        assert coro.__qualname__ == "IOpKline.run"
        assert obj.state.asked == []
    finally:
        coro.close()


# =====================================================================
# any list of words
# =====================================================================

class Text(str):
    pass


FALLBACK = "fallback"

# rest, expected: ("ibkr", count, period, adjust) or (FALLBACK, warning text or None for a text not fixed here)
WORDS = [
    ([], ("ibkr", 250, "day", "none")),
    (["foo", "bar", "baz"], ("ibkr", 250, "day", "foo")),
    (["day", str(10**30)], ("ibkr", 300, "day", "none")),
    (["day", "-5"], ("ibkr", 295, "day", "none")),
    (["day", "-1000"], ("ibkr", 0, "day", "none")),
    (["day", str(-(10**30))], ("ibkr", 0, "day", "none")),
    (["\u0661\u0660\u0660"], ("ibkr", 100, "day", "none")),
    (["day", "\u0665"], ("ibkr", 5, "day", "none")),
    (["\x00"], ("ibkr", 250, "day", "\x00")),
    (["day", "1e3"], ("ibkr", 250, "day", "1e3")),
    (["\U0001f4c8", "\u00e9t\u00e9"], ("ibkr", 250, "day", "\U0001f4c8")),
    (["2025-13-45"], (FALLBACK, failed("AAPL", iso_error("2025-13-45")))),
    (["2025-02-30"], (FALLBACK, failed("AAPL", iso_error("2025-02-30")))),
    (["0000-01-01"], (FALLBACK, failed("AAPL", iso_error("0000-01-01")))),
    (["2025-01-05\n"], (FALLBACK, failed("AAPL", iso_error("2025-01-05\n")))),
    ([ARABIC_DATE], (FALLBACK, failed("AAPL", iso_error(ARABIC_DATE)))),
    (["today"], (FALLBACK, returned_error("AAPL", "Start must be before end"))),
    ([5], (FALLBACK, None)),
    ([None], (FALLBACK, None)),
    (["day", None], (FALLBACK, None)),
    (["day", "100", ["adj"]], (FALLBACK, None)),
    (("day", "100"), (FALLBACK, None)),
    ("day 100", (FALLBACK, None)),
    ([Text("day")], (FALLBACK, None)),
]


@pytest.mark.parametrize("rest, expected", WORDS)
def test_any_list_of_words_gives_a_result(logs, printed, rest, expected):
    ib = FakeIB(daily_bars(300))
    obj = make_command("AAPL", rest, ib=ib)
    fallback = Fallback(obj)

    result = run(obj.run())

    warnings = [line for line in logs.lines if line[0] == "warning"]
    if expected[0] == "ibkr":
        _, count, period, adjust = expected
        assert list(result) == COUNT_KEYS + ["source"]
        assert (result["count"], result["period"], result["adjust"], result["source"]) == (count, period, adjust, "ibkr")
        assert len(result["bars"]) == count
        assert fallback.calls == [] and warnings == []
    else:
        assert result is fallback.answers[0]
        assert fallback.calls == [("AAPL", rest)] and fallback.calls[0][1] is rest
        assert len(warnings) == 1
        if expected[1] is not None:
            assert warnings[0] == expected[1]
        else:
            assert warnings[0][1].startswith("[AAPL] IBKR failed (")


# =====================================================================
# memory over many invocations
# =====================================================================


class NullLogger:
    def __getattr__(self, level):
        return lambda *args: None


class YieldingIB(FakeIB):
    """Answers through a pending future, so the request really suspends."""

    async def reqHistoricalDataAsync(self, *args, **kwargs):
        future = asyncio.get_running_loop().create_future()
        future.get_loop().call_soon(future.set_result, None)
        await future
        return await super().reqHistoricalDataAsync(*args, **kwargs)


def _one_invocation(i, bars, minute):
    """One run() over a rotating mix of paths; returns the command's result."""
    case = i % 12
    symbol = "AAPL"
    state = FakeState()
    answer = bars
    rest = ["day", "5"]
    if case == 0:
        rest = ["day", str(5 + i % 7)]
    elif case == 1:
        rest = ["2025-01-01", "2025-06-01", "day"]
    elif case == 2:
        rest, answer = ["intraday"], minute
    elif case == 3:
        answer = []
    elif case == 4:
        answer = ConnectionError("down")
    elif case == 5:
        rest = ["2025-13-45"]
    elif case == 6:
        state = FakeState(connected=False)
    elif case == 7:
        state = FakeState(resolve=(None, None))
    elif case == 8:
        state = FakeState(resolve=("AAPL", STOCK, 1))
    elif case == 9:
        symbol = ""
    elif case == 10:
        state = FakeState(resolve=("ES", Future("ES", "202503", "CME")))
    else:
        rest = ["day", str(10**30), "adj", 5]
    ib = YieldingIB(answer) if i % 2 else FakeIB(answer)
    obj = make_command(symbol, rest, state=state, ib=ib)
    answers = [{"source": "yfinance"}]
    if case == 7:
        answers = [RuntimeError("first"), {"source": "yfinance"}]
    Fallback(obj, *answers)
    return obj


def test_many_invocations_keep_memory_flat(monkeypatch):
    monkeypatch.setattr(kline, "logger", NullLogger())
    monkeypatch.setattr(kline, "printFrame", lambda df, title: None)
    bars, minute = daily_bars(8), minute_bars(8)
    process = psutil.Process()

    async def batch(start, n):
        for i in range(start, start + n):
            if i % 50 == 0:
                kline._kline_cache = None  # fresh requests again, the old cache goes away
            obj = _one_invocation(i, bars, minute)
            result = await obj.run()
            assert type(result) is dict

    with asyncio.Runner() as runner:
        runner.run(batch(0, 600))  # warm-up
        gc.collect()
        tracemalloc.start()
        try:
            rss_before = process.memory_info().rss
            traced_before, _ = tracemalloc.get_traced_memory()
            runner.run(batch(600, 3000))
            kline._kline_cache = None
            gc.collect()
            traced_after, traced_peak = tracemalloc.get_traced_memory()
            rss_after = process.memory_info().rss
        finally:
            tracemalloc.stop()

    traced_growth = traced_after - traced_before
    rss_growth = rss_after - rss_before
    print(
        f"\n3000 invocations: traced {traced_before} -> {traced_after} bytes (growth {traced_growth}, "
        f"peak {traced_peak}); RSS {rss_before} -> {rss_after} bytes (growth {rss_growth})"
    )
    assert traced_growth < 512 * 1024
    assert rss_growth < 32 * 1024 * 1024
