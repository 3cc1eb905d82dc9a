"""The command seen from Python: the exception being handled, and the order of evaluation.

1. While the statements of one of the command's `except` blocks run, the caught
   exception is the one being handled: `sys.exception()` shows it, an exception
   raised there carries it as `__context__`, and once the block ends the
   exception that was handled before is back.
2. Within one statement the callee is evaluated before its arguments, and
   arguments and dictionary entries from left to right: where two failures
   meet in one statement, the first in that order is the one that leaves.
3. The command's fields and methods are read in the order of the statements.
"""

from __future__ import annotations

import asyncio
import sys
import types
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import pandas as pd
import pytest
import yfinance
from ib_async import Stock
from korvantis.gateway.kline_cache import KlineCache

from conftest import FakeIB, FakeState, daily_bars, kline, minute_bars, run, yahoo_frame

STOCK = Stock("AAPL", "SMART", "USD")
RANGE = ["2025-01-01", "2025-06-01"]


class Outer(Exception):
    """The exception the test itself is handling while it calls the command."""


class Boom(Exception):
    """An exception that the command's handler catches."""


class Fault(Exception):
    """Raised by a spied field, or by the test's own stand-ins, where a case tells it to."""


def handling_outer(action):
    """Runs action() while an Outer is handled; returns (value or exception, the Outer, sys.exception() after)."""
    try:
        raise Outer("outer")
    except Outer as outer:
        try:
            value = action()
        except Exception as e:
            value = e
        return value, outer, sys.exception()


async def settle(awaitable):
    """Awaits; an exception that leaves is returned as it left the command.

    Re-raised by asyncio.run() inside the test's own handler, its __context__ would
    be replaced by the exception that handler handles.
    """
    try:
        return await awaitable
    except Exception as e:
        return e


# ---- stand-ins that record the handled exception at every call ----


class HandledLog:
    """A logger recording (level, format, args, sys.exception()) for every call.

    `fail` maps a level to an exception its call raises (after recording);
    `missing` names levels the logger does not have.
    """

    def __init__(self, fail=None, missing=()):
        self.calls = []
        self.fail = dict(fail or {})
        self.missing = set(missing)

    def __getattr__(self, level):
        if level not in ("info", "warning", "error") or level in self.missing:
            raise AttributeError(f"logger has no {level}")

        def log(fmt, *args):
            self.calls.append((level, fmt, args, sys.exception()))
            if level in self.fail:
                raise self.fail[level]

        return log

    def handled(self, level=None):
        return [exc for lv, _, _, exc in self.calls if level is None or lv == level]


# ---- the spied command ----


UNSET = object()
METHODS = (
    "_kline",
    "_history",
    "_intraday",
    "_yf_history",
    "_run_yfinance",
    "_kline_yfinance",
    "_history_yfinance",
    "_intraday_yfinance",
)


def spied_field(name):
    def get(self):
        spy = self.__dict__
        spy["events"].append(name)
        spy["reads"][name] = n = spy["reads"].get(name, 0) + 1
        failure = spy["fail"].get((name, n))
        if failure is not None:
            raise failure
        if spy["values"].get(name, UNSET) is UNSET:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        return spy["values"][name]

    def set(self, value):
        self.__dict__["events"].append("=" + name)
        self.__dict__["values"][name] = value

    return property(get, set)


class SpiedMethod:
    """Records each look-up of the method through an instance, then binds the class's method."""

    def __init__(self, name):
        self.name = name

    def __get__(self, obj, owner=None):
        method = getattr(kline.IOpKline, self.name)
        if obj is None:
            return method
        obj.__dict__["events"].append(self.name)
        return method.__get__(obj, owner)


class Spy(kline.IOpKline):
    """A command whose fields and methods record every read and write, in order.

    `fail` maps (field, n) to the exception the n-th read of that field raises.
    """

    symbol = spied_field("symbol")
    rest = spied_field("rest")
    state = spied_field("state")
    ib = spied_field("ib")

    def __init__(self, symbol="AAPL", rest=UNSET, state=UNSET, ib=UNSET, fail=None):
        spy = self.__dict__
        spy["events"], spy["reads"], spy["fail"] = [], {}, dict(fail or {})
        spy["values"] = {
            "symbol": symbol,
            "rest": [] if rest is UNSET else rest,
            "state": FakeState() if state is UNSET else state,
            "ib": FakeIB() if ib is UNSET else ib,
        }

    @property
    def events(self):
        return self.__dict__["events"]


for _name in METHODS:
    setattr(Spy, _name, SpiedMethod(_name))
del _name


def stub(obj, name, method):
    """Gives one command its own `name`, shadowing the class's method."""
    obj.__dict__[name] = types.MethodType(method, obj)


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    monkeypatch.delenv("HTTPS_PROXY", raising=False)


# =====================================================================
# 1. the exception being handled
# =====================================================================

# ---- run(): the handler for Exception around the broker path ----


async def answer_twice(self, rest):
    """Fallback stand-in: records the exception being handled at each call."""
    self.__dict__.setdefault("fallback_handled", []).append(sys.exception())
    return {"fallback": True}


def broker_raises(obj, failure):
    async def request(self, *args):
        raise failure

    stub(obj, "_kline", request)


def first_fallback_raises(obj, failure):
    async def fallback(self, rest):
        self.__dict__.setdefault("fallback_handled", []).append(sys.exception())
        if len(self.__dict__["fallback_handled"]) == 1:
            raise failure
        return {"fallback": True}

    stub(obj, "_run_yfinance", fallback)


# Each trigger: (make the command, the exception the handler catches (None: made by the
# module itself, of this type), how many symbol reads come before the handler's).
def resolver_raises():
    boom = Boom("resolver down")
    return Spy(state=FakeState(resolve=boom), rest=["day"]), boom, 2


def unpack_fails():
    return Spy(state=FakeState(resolve=("AAPL", STOCK, "extra")), rest=["day"]), ValueError, 2


def false_contract():
    return Spy(state=FakeState(resolve=("AAPL", None)), rest=["day"]), AssertionError, 2


def request_raises():
    boom = Boom("broker down")
    obj = Spy(rest=["day"])
    broker_raises(obj, boom)
    return obj, boom, 2


def unresolved_fallback_raises():
    boom = Boom("fallback down")
    obj = Spy(state=FakeState(resolve=("", None)), rest=["day"])
    first_fallback_raises(obj, boom)
    return obj, boom, 3  # the "Symbol not found" line reads it too


RUN_TRIGGERS = {
    "resolver-raises": resolver_raises,
    "unpacking-fails": unpack_fails,
    "false-contract": false_contract,
    "broker-request-raises": request_raises,
    "unresolved-symbol-fallback-raises": unresolved_fallback_raises,
}


def caught(trigger, handled):
    expected = trigger
    if isinstance(expected, type):
        assert type(handled) is expected
    else:
        assert handled is expected


@pytest.mark.parametrize("trigger", list(RUN_TRIGGERS))
def test_run_handler_sees_the_caught_exception_and_the_fallback_the_outer_one(monkeypatch, trigger):
    obj, failure, _ = RUN_TRIGGERS[trigger]()
    if "_run_yfinance" not in obj.__dict__:
        stub(obj, "_run_yfinance", answer_twice)
    log = HandledLog()
    monkeypatch.setattr(kline, "logger", log)

    result, outer, after = handling_outer(lambda: run(obj.run()))

    assert result == {"fallback": True}
    [warning] = [call for call in log.calls if call[0] == "warning"]
    handled = warning[3]
    caught(failure, handled)
    assert warning[2][1] is handled  # the logged exception is the one being handled
    # before the guarded block, inside it and after the handler: the test's own exception
    assert all(exc is outer for exc in log.handled("error") + log.handled("info"))
    assert obj.__dict__["fallback_handled"][-1] is outer
    assert all(exc is outer for exc in obj.__dict__["fallback_handled"])
    assert after is outer


@pytest.mark.parametrize("ending", ["logger-raises", "symbol-read-raises"])
@pytest.mark.parametrize("trigger", list(RUN_TRIGGERS))
def test_run_handler_raising_chains_the_caught_exception_and_restores_the_outer_one(monkeypatch, trigger, ending):
    obj, failure, reads_before = RUN_TRIGGERS[trigger]()
    if "_run_yfinance" not in obj.__dict__:
        stub(obj, "_run_yfinance", answer_twice)
    fault = Fault(ending)
    if ending == "logger-raises":
        log = HandledLog(fail={"warning": fault})
    else:
        log = HandledLog()
        obj.__dict__["fail"][("symbol", reads_before + 1)] = fault
    monkeypatch.setattr(kline, "logger", log)

    raised, outer, after = handling_outer(lambda: run(settle(obj.run())))

    assert raised is fault
    caught(failure, fault.__context__)
    assert after is outer
    # the second fallback never ran
    assert len(obj.__dict__.get("fallback_handled", [])) == (1 if trigger == "unresolved-symbol-fallback-raises" else 0)


# ---- the Yahoo Finance fetch: every Exception becomes None and an error line ----


def history_raises(yahoo, monkeypatch):
    boom = Boom("yahoo down")
    yahoo.answer = boom
    return boom, 1


def ticker_raises(yahoo, monkeypatch):
    boom = Boom("no ticker")

    def refuse(symbol):
        raise boom

    monkeypatch.setattr(yfinance, "Ticker", refuse)
    return boom, 1


def import_fails(yahoo, monkeypatch):
    monkeypatch.setitem(sys.modules, "yfinance", None)
    return ModuleNotFoundError, 0


FETCH_TRIGGERS = {"history-raises": history_raises, "ticker-raises": ticker_raises, "import-fails": import_fails}


async def fetch_and_probe(obj):
    """Awaits the fetch on a one-thread executor, then asks that same thread what it handles."""
    loop = asyncio.get_running_loop()
    loop.set_default_executor(ThreadPoolExecutor(max_workers=1))
    try:
        value = await obj._yf_history(period="1d")
    except Exception as e:
        value = e
    on_loop = sys.exception()
    on_worker = await loop.run_in_executor(None, sys.exception)
    return value, on_loop, on_worker


@pytest.mark.parametrize("ending", ["returns-none", "logger-raises", "symbol-read-raises"])
@pytest.mark.parametrize("trigger", list(FETCH_TRIGGERS))
def test_fetch_handler_sees_the_caught_exception(monkeypatch, yahoo, trigger, ending):
    failure, reads_before = FETCH_TRIGGERS[trigger](yahoo, monkeypatch)
    fault = Fault(ending)
    log = HandledLog(fail={"error": fault} if ending == "logger-raises" else None)
    monkeypatch.setattr(kline, "logger", log)
    obj = Spy()
    if ending == "symbol-read-raises":
        obj.__dict__["fail"][("symbol", reads_before + 1)] = fault

    (value, on_loop, on_worker), outer, after = handling_outer(lambda: run(fetch_and_probe(obj)))

    if ending == "symbol-read-raises":
        assert log.calls == []
    else:
        [(level, fmt, args, handled)] = log.calls
        assert level == "error" and fmt == "[{}] yfinance fetch failed: {}"
        caught(failure, handled)
        assert args[1] is handled
    if ending == "returns-none":
        assert value is None
    else:
        assert value is fault
        caught(failure, fault.__context__)
    assert on_loop is outer
    assert on_worker is None  # the worker thread handles nothing once the fetch is over
    assert after is outer


# ---- silent handlers: the normaliser's, _strip_tz's and the count word's ----


def failing_dt(exc_type):
    def dt(series):
        raise exc_type("no date-times here")

    return property(dt)


@pytest.fixture
def convert_spy(monkeypatch):
    """Records the exception being handled when a frame's convert_dtypes() is called; can raise."""
    seen = []
    real = pd.DataFrame.convert_dtypes
    control = types.SimpleNamespace(seen=seen, fail=None)

    def convert(self, *args, **kwargs):
        seen.append(sys.exception())
        if control.fail is not None:
            raise control.fail
        return real(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "convert_dtypes", convert)
    return control


@pytest.mark.parametrize("caught_type", [AttributeError, TypeError])
def test_normaliser_handler_leaves_the_outer_exception_to_its_last_step(monkeypatch, convert_spy, caught_type):
    monkeypatch.setattr(pd.Series, "dt", failing_dt(caught_type))

    frame, outer, after = handling_outer(lambda: kline._normalize_yfinance_df(yahoo_frame(2)))

    assert isinstance(frame, pd.DataFrame) and list(frame["barCount"]) == [1, 1]
    assert convert_spy.seen == [outer]
    assert after is outer


@pytest.mark.parametrize("caught_type", [AttributeError, TypeError])
def test_normaliser_last_step_failing_after_the_handler_chains_the_outer_exception(monkeypatch, convert_spy, caught_type):
    monkeypatch.setattr(pd.Series, "dt", failing_dt(caught_type))
    convert_spy.fail = Fault("convert")

    raised, outer, after = handling_outer(lambda: kline._normalize_yfinance_df(yahoo_frame(2)))

    assert raised is convert_spy.fail
    assert raised.__context__ is outer
    assert after is outer


def test_normaliser_handler_on_the_fallback_path(monkeypatch, yahoo, printed, cache):
    """After the time-zone step fails quietly, storing and printing see the outer exception."""
    monkeypatch.setattr(pd.Series, "dt", failing_dt(AttributeError))
    yahoo.answer = yahoo_frame(2)
    log = HandledLog()
    monkeypatch.setattr(kline, "logger", log)

    result, outer, after = handling_outer(lambda: run(Spy()._intraday_yfinance()))

    assert result["source"] == "yfinance"
    assert printed.handled == [outer]
    assert log.handled() == [outer]
    assert after is outer


STRIP_FRAMES = {
    "no-date-column": lambda: pd.DataFrame({"close": [1.0]}),
    "plain-dates": lambda: pd.DataFrame(daily_bars(2)).convert_dtypes(),
    "not-a-frame": lambda: None,
}


@pytest.mark.parametrize("frame", list(STRIP_FRAMES))
def test_strip_tz_handler_leaves_the_outer_exception(frame):
    df = STRIP_FRAMES[frame]()

    value, outer, after = handling_outer(lambda: kline._strip_tz(df))

    assert value is df
    assert after is outer


BROKER_REQUESTS = {
    "count": lambda obj: obj._kline(STOCK, ["day", "2"]),
    "range": lambda obj: obj._history(STOCK, list(RANGE)),
    "intraday": lambda obj: obj._intraday(STOCK),
}


@pytest.mark.parametrize("print_fails", [False, True], ids=["prints", "print-raises"])
@pytest.mark.parametrize("request_", list(BROKER_REQUESTS))
def test_strip_tz_handler_on_the_broker_path(monkeypatch, printed, cache, request_, print_fails):
    """Plain calendar dates make the time-zone step fail quietly; printing then sees the outer exception."""
    log = HandledLog()
    monkeypatch.setattr(kline, "logger", log)
    printed.fail = Fault("print") if print_fails else None
    obj = Spy(ib=FakeIB(daily_bars(3)))

    value, outer, after = handling_outer(lambda: run(settle(BROKER_REQUESTS[request_](obj))))

    assert printed.handled == [outer]
    assert log.handled() and all(exc is outer for exc in log.handled())
    if print_fails:
        assert value is printed.fail and value.__context__ is outer
    else:
        assert value["bars"] and not printed.calls[0][0].empty
    assert after is outer


COUNT_REQUESTS = {
    "broker": lambda obj, words: obj._kline(STOCK, words),
    "fallback": lambda obj, words: obj._kline_yfinance(words),
}


@pytest.mark.parametrize("words", [["day", "adj"], ["adj"], ["5m", "2.5"]], ids=" ".join)
@pytest.mark.parametrize("path", list(COUNT_REQUESTS))
def test_count_word_handler_leaves_the_outer_exception(monkeypatch, printed, cache, yahoo, path, words):
    log = HandledLog()
    monkeypatch.setattr(kline, "logger", log)
    yahoo.answer = yahoo_frame(3, freq="1D")
    getter = []
    real = kline._get_cache
    monkeypatch.setattr(kline, "_get_cache", lambda: (getter.append(sys.exception()), real())[1])
    obj = Spy(ib=FakeIB(daily_bars(3)))

    result, outer, after = handling_outer(lambda: run(COUNT_REQUESTS[path](obj, list(words))))

    assert result["adjust"] == words[-1]
    assert getter == [outer]
    assert log.handled() and all(exc is outer for exc in log.handled())
    assert printed.handled == [outer]
    assert after is outer


@pytest.mark.parametrize("path", list(COUNT_REQUESTS))
def test_count_word_handler_then_a_failure_chains_the_outer_exception(monkeypatch, path):
    fault = Fault("no cache")

    def no_cache():
        raise fault

    monkeypatch.setattr(kline, "_get_cache", no_cache)

    raised, outer, after = handling_outer(lambda: run(settle(COUNT_REQUESTS[path](Spy(), ["day", "adj"]))))

    assert raised is fault
    assert raised.__context__ is outer
    assert after is outer


# =====================================================================
# 2. evaluation order where two failures meet in one statement
# =====================================================================


class Leaves(NamedTuple):
    """The exception that leaves the call: its type and text, and its __context__ (a type, or type and text)."""

    type: type
    text: str
    context: object = None


class Logged(NamedTuple):
    """The exception that a handler of the module caught and logged (run()'s or the fetch's)."""

    type: type
    text: str


def shown(exc_type, text):
    return f"{exc_type.__name__}: {text}"


def describe(exc):
    return None if exc is None else shown(type(exc), str(exc))


def not_defined(name, context=None):
    return Leaves(NameError, f"name '{name}' is not defined", context)


class NoKeys:
    """A cache class without key builders."""


class NoLarger:
    """A cache that misses and has no try_larger_count."""

    def get(self, key):
        return None


class BadLen(list):
    def __len__(self):
        raise Fault("len")


class BadMul:
    def __mul__(self, other):
        raise Fault("arithmetic")

    __rmul__ = __mul__


class ErrorDict(dict):
    """A broker error result whose get fails."""

    def get(self, key, default=None):
        raise Fault("get")


class Connected:
    """State with a connected flag and no resolver."""

    connected = True


class Compete(NamedTuple):
    call: object  # command -> coroutine
    expect: object
    symbol: object = "AAPL"
    fail: dict = {}  # (field, n) -> the n-th read raises Fault("<field> <n>")
    delete: tuple = ()
    bind: dict = {}
    missing: tuple = ()  # levels the logger lacks
    state: object = None  # factory
    stubs: dict = {}  # name -> factory(monkeypatch) of a method
    stored: object = None  # cache -> None
    yahoo: object = None  # Yahoo's answer (default: three rows)
    broker: object = None  # the broker's answer (default: three bars)


def store_count(value, period="day", adjust="none", count=250):
    return lambda cache: cache.set(KlineCache.count_key("AAPL", period, adjust, count), value)


def error_result(mp):
    async def request(self, *args):
        return ErrorDict(error="No data returned", symbol="AAPL")

    return request


def drop_logger_and_raise(mp):
    async def request(self, *args):
        mp.delitem(vars(kline), "logger")
        raise Boom("broker down")

    return request


def fallback(mp):
    async def answer(self, rest):
        return {"fallback": True}

    return answer


def symbol(n):
    return {("symbol", n): True}


BROKER = {"_run_yfinance": fallback}
DAY = ["day"]

COMPETING = [
    # the fallback dispatcher
    pytest.param(Compete(lambda o: o._run_yfinance(["day"]), not_defined("logger"), symbol=UNSET, delete=("logger",)),
                 id='logger.info("[{}] yfinance fallback: rest={}", self.symbol, rest) / logger unbound'),
    pytest.param(Compete(lambda o: o._run_yfinance(["day"]), Leaves(AttributeError, "logger has no info"), symbol=UNSET, missing=("info",)),
                 id='logger.info("[{}] yfinance fallback: rest={}", self.symbol, rest) / no logger.info'),
    pytest.param(Compete(lambda o: o._run_yfinance([5]), not_defined("_is_date"), delete=("_is_date",)),
                 id="_is_date(rest[0]) / rest[0] no text"),
    # run()
    pytest.param(Compete(lambda o: o.run(), not_defined("logger"), fail=symbol(2), delete=("logger",), state=lambda: FakeState(connected=False)),
                 id='logger.info("[{}] No gateway, using yfinance fallback", self.symbol) / logger unbound'),
    pytest.param(Compete(lambda o: o.run(), Leaves(AttributeError, "logger has no info"), fail=symbol(2), missing=("info",), state=lambda: FakeState(connected=False)),
                 id='logger.info("[{}] No gateway, using yfinance fallback", self.symbol) / no logger.info'),
    # the handler's own read of the symbol is its second one, and fails: what leaves shows which came first
    pytest.param(Compete(lambda o: o.run(), Leaves(Fault, "symbol 2", (Fault, "state 2")), fail={("state", 2): True, ("symbol", 2): True}, stubs=BROKER),
                 id="self.state.positionalQuoteRepopulate(self.symbol) / state read fails"),
    pytest.param(Compete(lambda o: o.run(), Leaves(Fault, "symbol 2", (AttributeError, "'Connected' object has no attribute 'positionalQuoteRepopulate'")),
                         fail=symbol(2), state=Connected, stubs=BROKER),
                 id="self.state.positionalQuoteRepopulate(self.symbol) / no resolver"),
    pytest.param(Compete(lambda o: o.run(), Leaves(Fault, "symbol 3", (AttributeError, "logger has no error")), fail=symbol(3), missing=("error",),
                         state=lambda: FakeState(resolve=("", None)), stubs=BROKER),
                 id='logger.error("Symbol not found: {}", self.symbol) / no logger.error'),
    pytest.param(Compete(lambda o: o.run(), Logged(Fault, "symbol 3"), fail=symbol(3), stubs=dict(BROKER, _kline=error_result)),
                 id='logger.warning("[{}] IBKR returned error ({}), falling back to yfinance", self.symbol, result.get("error")) / get fails'),
    pytest.param(Compete(lambda o: o.run(), not_defined("logger", NameError), delete=("logger",), stubs=dict(BROKER, _kline=error_result)),
                 id='logger.warning("[{}] IBKR returned error ({}), falling back to yfinance", self.symbol, result.get("error")) / logger unbound'),
    pytest.param(Compete(lambda o: o.run(), not_defined("logger", Boom), fail=symbol(3), stubs=dict(BROKER, _kline=drop_logger_and_raise)),
                 id='logger.warning("[{}] IBKR failed ({}), falling back to yfinance", self.symbol, e) / logger unbound'),
    # the broker's count request
    pytest.param(Compete(lambda o: o._kline(STOCK, ["day", "100"]), not_defined("math"), delete=("math",), bind={"BAR_SECONDS": {"1 day": BadMul()}}),
                 id="math.ceil(count * bar_sec * factor / 86400) / arithmetic fails"),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), not_defined("KlineCache"), symbol=UNSET, delete=("KlineCache",)),
                 id="KlineCache.count_key(self.symbol, period, adjust, count) / KlineCache unbound"),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), Leaves(AttributeError, "type object 'NoKeys' has no attribute 'count_key'"), symbol=UNSET, bind={"KlineCache": NoKeys}),
                 id="KlineCache.count_key(self.symbol, period, adjust, count) / no count_key"),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), Leaves(AttributeError, "'NoLarger' object has no attribute 'try_larger_count'"), fail=symbol(2), bind={"_kline_cache": NoLarger()}),
                 id="cache.try_larger_count(self.symbol, period, adjust, count) / no try_larger_count"),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), not_defined("logger"), fail=symbol(2), delete=("logger",), stored=store_count([])),
                 id='logger.info("[{}] kline exact cache hit: {} {} {}", self.symbol, period, count, adjust) / logger unbound'),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), Leaves(Fault, "symbol 3"), fail=symbol(3), stored=store_count(BadLen())),
                 id='{"symbol": self.symbol, "period": period, "count": len(cached), ...} / len fails'),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), not_defined("logger"), fail=symbol(3), delete=("logger",)),
                 id='logger.info("[{}] kline: period={} ({}), count={}, duration={}, what={}", self.symbol, ...) / logger unbound'),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), Leaves(AttributeError, "logger has no error"), fail=symbol(4), missing=("error",), broker=[]),
                 id='logger.error("[{}] No data returned", self.symbol) / no logger.error'),
    pytest.param(Compete(lambda o: o._kline(STOCK, DAY), not_defined("_strip_tz"), delete=("_strip_tz", "pd")),
                 id="_strip_tz(pd.DataFrame(bars).convert_dtypes()) / count"),
    # the broker's range request
    pytest.param(Compete(lambda o: o._history(STOCK, list(RANGE)), not_defined("logger"), symbol=UNSET, delete=("logger",)),
                 id='logger.info("[{}] history: {} → {}, period={} ({}), duration={}, what={}", self.symbol, ...) / logger unbound'),
    pytest.param(Compete(lambda o: o._history(STOCK, list(RANGE)), not_defined("KlineCache"), fail=symbol(2), delete=("KlineCache",)),
                 id="KlineCache.range_key(self.symbol, period, adjust, start, end) / KlineCache unbound"),
    pytest.param(Compete(lambda o: o._history(STOCK, list(RANGE)), not_defined("_strip_tz"), delete=("_strip_tz", "pd")),
                 id="_strip_tz(pd.DataFrame(bars).convert_dtypes()) / range"),
    # the broker's intraday request
    pytest.param(Compete(lambda o: o._intraday(STOCK), not_defined("logger"), symbol=UNSET, delete=("logger",)),
                 id='logger.info("[{}] intraday", self.symbol) / logger unbound'),
    pytest.param(Compete(lambda o: o._intraday(STOCK), not_defined("KlineCache"), fail=symbol(2), delete=("KlineCache",)),
                 id="KlineCache.intraday_key(self.symbol) / KlineCache unbound"),
    pytest.param(Compete(lambda o: o._intraday(STOCK), Leaves(AttributeError, "logger has no error"), fail=symbol(3), missing=("error",), broker=[]),
                 id='logger.error("[{}] No intraday data", self.symbol) / no logger.error'),
    pytest.param(Compete(lambda o: o._intraday(STOCK), not_defined("_strip_tz"), delete=("_strip_tz", "pd")),
                 id="_strip_tz(pd.DataFrame(bars).convert_dtypes()) / intraday"),
    # the fallback's count request
    pytest.param(Compete(lambda o: o._kline_yfinance(DAY), not_defined("KlineCache"), symbol=UNSET, delete=("KlineCache",)),
                 id="KlineCache.count_key(self.symbol, period, adjust, count) / fallback / KlineCache unbound"),
    pytest.param(Compete(lambda o: o._kline_yfinance(DAY), Leaves(Fault, "symbol 2"), fail=symbol(2), stored=store_count(BadLen())),
                 id='{"symbol": self.symbol, "period": period, "count": len(cached), ...} / fallback / len fails'),
    pytest.param(Compete(lambda o: o._kline_yfinance(DAY), Leaves(AttributeError, "'NoLarger' object has no attribute 'try_larger_count'"), fail=symbol(2), bind={"_kline_cache": NoLarger()}),
                 id="cache.try_larger_count(self.symbol, period, adjust, count) / fallback / no try_larger_count"),
    pytest.param(Compete(lambda o: o._kline_yfinance(DAY), not_defined("logger"), fail=symbol(3), delete=("logger",)),
                 id='logger.info("[{}] yfinance kline: period={}, interval={}, count={}, adjust={}", self.symbol, ...) / logger unbound'),
    pytest.param(Compete(lambda o: o._kline_yfinance(DAY), Leaves(AttributeError, "logger has no error"), fail=symbol(5), missing=("error",), yahoo=pd.DataFrame()),
                 id='logger.error("[{}] yfinance returned no data", self.symbol) / no logger.error'),
    # the fallback's range request
    pytest.param(Compete(lambda o: o._history_yfinance(list(RANGE)), not_defined("KlineCache"), symbol=UNSET, delete=("KlineCache",)),
                 id="KlineCache.range_key(self.symbol, period, adjust, start, end) / fallback / KlineCache unbound"),
    pytest.param(Compete(lambda o: o._history_yfinance(list(RANGE)), not_defined("logger"), fail=symbol(2), delete=("logger",)),
                 id='logger.info("[{}] yfinance history: {} → {}, interval={}, adjust={}", self.symbol, ...) / logger unbound'),
    # the fallback's intraday request
    pytest.param(Compete(lambda o: o._intraday_yfinance(), not_defined("logger"), symbol=UNSET, delete=("logger",)),
                 id='logger.info("[{}] yfinance intraday", self.symbol) / logger unbound'),
    pytest.param(Compete(lambda o: o._intraday_yfinance(), not_defined("KlineCache"), fail=symbol(2), delete=("KlineCache",)),
                 id="KlineCache.intraday_key(self.symbol) / fallback / KlineCache unbound"),
    # the fetch
    pytest.param(Compete(lambda o: o._yf_history(period="1d"), Leaves(Fault, "symbol 1", (AttributeError, "module 'yfinance' has no attribute 'Ticker'")),
                         fail=symbol(1), delete=("yfinance.Ticker",)),
                 id="yfinance.Ticker(self.symbol) / no Ticker"),
    pytest.param(Compete(lambda o: o._yf_history(period="1d"), not_defined("logger", Boom), fail=symbol(2), delete=("logger",), yahoo=Boom("yahoo down")),
                 id='logger.error("[{}] yfinance fetch failed: {}", self.symbol, e) / logger unbound'),
    # the cache accessor
    pytest.param(Compete(lambda o: o._intraday(STOCK), not_defined("_kline_cache"), delete=("_kline_cache", "KlineCache")),
                 id="if _kline_cache is None: _kline_cache = KlineCache()"),
]


@pytest.mark.parametrize("case", COMPETING)
def test_competing_failures_leave_in_pythons_order(yahoo, printed, cache, case):
    log = HandledLog(missing=case.missing)
    if case.stored is not None:
        case.stored(cache)
    yahoo.answer = yahoo_frame(3) if case.yahoo is None else case.yahoo
    state = FakeState() if case.state is None else case.state()
    fail = {key: Fault(f"{key[0]} {key[1]}") for key in case.fail}
    ib = FakeIB(minute_bars(3) if case.broker is None else case.broker)
    obj = Spy(symbol=case.symbol, rest=["day"], state=state, ib=ib, fail=fail)
    # One patcher of its own for the namespace, undone in the reverse order of the changes.
    with pytest.MonkeyPatch.context() as mp:
        names = vars(kline)
        mp.setitem(names, "logger", log)
        for name, value in case.bind.items():
            mp.setitem(names, name, value)
        for name in case.delete:
            if name == "yfinance.Ticker":
                mp.delattr(yfinance, "Ticker")
            else:
                mp.delitem(names, name)
        for name, factory in case.stubs.items():
            stub(obj, name, factory(mp))

        try:
            run(case.call(obj))
            raised = None
        except Exception as e:
            raised = e

    expect = case.expect
    if isinstance(expect, Logged):
        logged = [call for call in log.calls if call[0] in ("warning", "error") and "failed" in call[1]]
        assert [describe(call[2][1]) for call in logged] == [shown(expect.type, expect.text)], f"raised {describe(raised)}"
        return
    assert describe(raised) == shown(expect.type, expect.text)
    context = raised.__context__
    if isinstance(expect.context, tuple):
        assert describe(context) == shown(*expect.context)
    elif expect.context is not None:
        assert type(context) is expect.context, f"__context__ is {describe(context)}"


def test_the_issues_example_unset_symbol_and_unbound_logger(monkeypatch):
    """_run_yfinance(["day"]) on a command without a symbol, logger deleted: NameError, as in Python."""
    obj = kline.IOpKline()
    monkeypatch.delitem(vars(kline), "logger")

    with pytest.raises(NameError, match="^name 'logger' is not defined$"):
        run(obj._run_yfinance(["day"]))


# =====================================================================
# 3. reads and writes of the command, in statement order
# =====================================================================

# Besides the command's own fields and methods, the trail holds the reads of the
# callees the statements call: "logger.info" is the read of `info` on the logger,
# "KlineCache.count_key" the read on the cache class, "cache.get" the read on the
# cache, "state.connected" and "ib.reqHistoricalDataAsync" those on the client's
# objects, and "printFrame" its call. A callee is read before the arguments of
# its call, so "logger.info" comes before the "symbol" of `self.symbol`.

TRAIL = types.SimpleNamespace(events=[])


def trail(name):
    TRAIL.events.append(name)


class TrailLog:
    def __getattr__(self, level):
        trail(f"logger.{level}")
        return lambda fmt, *args: None


class TrailKeys(type):
    def __getattribute__(cls, name):
        if name in ("count_key", "range_key", "intraday_key"):
            trail(f"KlineCache.{name}")
        return super().__getattribute__(name)


class TrailCache(KlineCache, metaclass=TrailKeys):
    def __getattribute__(self, name):
        if name in ("get", "set", "try_larger_count"):
            trail(f"cache.{name}")
        return super().__getattribute__(name)


class TrailState(FakeState):
    def __getattribute__(self, name):
        if name in ("connected", "positionalQuoteRepopulate"):
            trail(f"state.{name}")
        return super().__getattribute__(name)


class TrailIB(FakeIB):
    def __getattribute__(self, name):
        if name == "reqHistoricalDataAsync":
            trail(f"ib.{name}")
        return super().__getattribute__(name)


def trail_print(df, title):
    trail("printFrame")


S = "symbol"
PRELUDE = ["symbol", "rest", "state", "state.connected"]  # steps 1 to 3
RESOLVE = ["state", "state.positionalQuoteRepopulate", "symbol"]  # step 5
RESOLVED = PRELUDE + RESOLVE + ["=symbol"]  # and step 7
NO_GATEWAY = PRELUDE + ["logger.info", S, "_run_yfinance"]  # step 3
HAND_OVER = ["logger.info", S]  # the fallback dispatcher's line

FALLBACK_FRESH = {
    "count": ["_kline_yfinance", "KlineCache.count_key", S, "cache.get", "cache.try_larger_count", S,
              "logger.info", S, "_yf_history", S, S, "printFrame", "cache.set", S],  # ..., fetch, title, print, store, result
    "range": ["_history_yfinance", "KlineCache.range_key", S, "cache.get",
              "logger.info", S, "_yf_history", S, S, "printFrame", "cache.set", S],
    "intraday": ["_intraday_yfinance", "logger.info", S, "KlineCache.intraday_key", S, "cache.get",
                 "_yf_history", S, "cache.set", S, "printFrame", S],  # fetch, store, title, print, result
}
FALLBACK_HIT = {
    "count": ["_kline_yfinance", "KlineCache.count_key", S, "cache.get", S],
    "range": ["_history_yfinance", "KlineCache.range_key", S, "cache.get", S],
    "intraday": ["_intraday_yfinance", "logger.info", S, "KlineCache.intraday_key", S, "cache.get", "logger.info", S, S],
}
REQUEST = ["ib", "ib.reqHistoricalDataAsync"]
BROKER_FRESH = {
    "count": ["_kline", "KlineCache.count_key", S, "cache.get", "cache.try_larger_count", S, "logger.info", S,
              *REQUEST, S, "printFrame", "cache.set", S],  # ..., title, print, store, result
    "range": ["_history", "logger.info", S, "KlineCache.range_key", S, "cache.get", *REQUEST, S, "printFrame", "cache.set", S],
    "intraday": ["_intraday", "logger.info", S, "KlineCache.intraday_key", S, "cache.get", *REQUEST, S, "printFrame", "cache.set", S],
}
BROKER_HIT = {
    "count": ["_kline", "KlineCache.count_key", S, "cache.get", "logger.info", S, S],
    "range": ["_history", "logger.info", S, "KlineCache.range_key", S, "cache.get", "logger.info", S, S],
    "intraday": ["_intraday", "logger.info", S, "KlineCache.intraday_key", S, "cache.get", "logger.info", S, S],
}
WORDS = {"count": ["day", "3"], "range": list(RANGE), "intraday": ["intraday"]}


class Run(NamedTuple):
    mode: str
    connected: bool = True
    resolve: object = None
    broker: object = "bars"  # "bars", "none" or an exception
    warm: bool = False  # a first run fills the cache
    expected: list = []


SEQUENCES = {
    # the broker path
    **{f"broker-{mode}-fresh": Run(mode, expected=RESOLVED + BROKER_FRESH[mode]) for mode in WORDS},
    **{f"broker-{mode}-hit": Run(mode, warm=True, expected=RESOLVED + BROKER_HIT[mode]) for mode in WORDS},
    # the fallback without a gateway
    **{f"no-gateway-{mode}-fresh": Run(mode, connected=False, expected=NO_GATEWAY + HAND_OVER + FALLBACK_FRESH[mode]) for mode in WORDS},
    **{f"no-gateway-{mode}-hit": Run(mode, connected=False, warm=True, expected=NO_GATEWAY + HAND_OVER + FALLBACK_HIT[mode]) for mode in WORDS},
    # the fallback after the broker path
    "broker-count-no-data-then-fallback": Run(
        "count",
        broker="none",
        expected=RESOLVED
        + ["_kline", "KlineCache.count_key", S, "cache.get", "cache.try_larger_count", S, "logger.info", S, *REQUEST]
        + ["logger.error", S, S]  # the no-data line, the error result
        + ["logger.warning", S]  # "IBKR returned error"
        + ["_run_yfinance"] + HAND_OVER + FALLBACK_FRESH["count"],
    ),
    "broker-intraday-request-raises-then-fallback": Run(
        "intraday",
        broker=Boom("broker down"),
        expected=RESOLVED
        + ["_intraday", "logger.info", S, "KlineCache.intraday_key", S, "cache.get", *REQUEST]
        + ["logger.warning", S]  # "IBKR failed"
        + ["_run_yfinance"] + HAND_OVER + FALLBACK_FRESH["intraday"],
    ),
    "resolver-raises-then-fallback": Run(
        "range",
        resolve=Boom("resolver down"),
        expected=PRELUDE + RESOLVE
        + ["logger.warning", S]  # "IBKR failed"
        + ["_run_yfinance"] + HAND_OVER + FALLBACK_FRESH["range"],
    ),
    "unresolved-symbol-fallback": Run(
        "count",
        resolve=("", None),
        expected=PRELUDE + RESOLVE
        + ["logger.error", S]  # "Symbol not found"
        + ["_run_yfinance"] + HAND_OVER + FALLBACK_FRESH["count"],
    ),
}


@pytest.fixture
def trailed(monkeypatch, yahoo):
    """Runs one whole run() with every read recorded; returns the trail."""
    monkeypatch.setattr(kline, "logger", TrailLog())
    monkeypatch.setattr(kline, "printFrame", trail_print)
    monkeypatch.setattr(kline, "KlineCache", TrailCache)
    monkeypatch.setattr(kline, "_kline_cache", TrailCache())

    def trailed_run(case):
        yahoo.answer = yahoo_frame(3, freq="1min" if case.mode == "intraday" else "1D")
        bars = minute_bars(3) if case.mode == "intraday" else daily_bars(3)

        def command():
            answer = {"bars": bars, "none": []}[case.broker] if isinstance(case.broker, str) else case.broker
            state = TrailState(connected=case.connected, resolve=case.resolve)
            return Spy(rest=list(WORDS[case.mode]), state=state, ib=TrailIB(answer))

        if case.warm:
            run(kline.IOpKline.run(command()))
        obj = command()
        coro = kline.IOpKline.run(obj)
        TRAIL.events = obj.events
        try:
            run(coro)
        finally:
            TRAIL.events = []
        return obj.events

    return trailed_run


def own(events):
    """The reads and writes of the command's own fields and methods."""
    return [event for event in events if "." not in event and event != "printFrame"]


@pytest.mark.parametrize("name", list(SEQUENCES))
def test_run_reads_and_writes_the_command_in_statement_order(trailed, name):
    case = SEQUENCES[name]

    assert own(trailed(case)) == own(case.expected)


@pytest.mark.parametrize("name", list(SEQUENCES))
def test_run_reads_each_callee_before_its_arguments(trailed, name):
    case = SEQUENCES[name]

    assert trailed(case) == case.expected
