"""Every look-up the command makes sees the current binding at its next use.

Each case observes one behaviour twice (so whatever the first call warmed is
in place for the second), then changes one binding and observes twice again,
and so on through its stages; when the changes are undone the first behaviour
must come back, again at the very next call. The changes are those a caller
can make in Python: a module-level name rebound, deleted, or bound only among
the built-ins; a method replaced on the class, shadowed on an instance or
overridden in a subclass; a method of the logger replaced; a client object
whose class changes; a class attribute changed.
"""

from __future__ import annotations

import builtins
import datetime as dt
import math
import re
import types
from typing import NamedTuple

import loguru
import pandas as pd
import pytest
from ib_async import Future, Stock
from korvantis.cmds.base import IOp
from korvantis.gateway.kline_cache import KlineCache

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, minute_bars, run, yahoo_frame

STOCK = Stock("AAPL", "SMART", "USD")
FUTURE = Future("ES", "202512", "CME")
RANGE = ["2025-01-01", "2025-06-01"]


class Raised(NamedTuple):
    type: type
    text: str


def not_defined(name):
    return Raised(NameError, f"name '{name}' is not defined")


def outcome(observe):
    try:
        return observe()
    except Exception as e:
        return Raised(type(e), str(e))


# ---- recorders that say which object was used ----


class NamedLog:
    """A logger whose lines land in a shared journal under its own name."""

    def __init__(self, name, journal):
        self.name = name
        self.journal = journal

    def _line(self, level, fmt, args):
        self.journal.append((self.name, level, fmt.format(*args)))

    def info(self, fmt, *args):
        self._line("info", fmt, args)

    def warning(self, fmt, *args):
        self._line("warning", fmt, args)

    def error(self, fmt, *args):
        self._line("error", fmt, args)


class NamedPrinter:
    def __init__(self, name, journal):
        self.name = name
        self.journal = journal

    def __call__(self, df, title):
        self.journal.append((self.name, "print", title))


class World(NamedTuple):
    cache: KlineCache
    yahoo: object
    journal: list

    def entries(self):
        """(name, level) of every journal entry since the last call, and a fresh journal."""
        seen = [(name, level) for name, level, _ in self.journal]
        self.journal.clear()
        return seen


@pytest.fixture
def world(monkeypatch, cache, yahoo):
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    journal = []
    monkeypatch.setattr(kline, "logger", NamedLog("module", journal))
    monkeypatch.setattr(kline, "printFrame", NamedPrinter("module", journal))
    return World(cache, yahoo, journal)


def stored_intraday(w, symbol="AAPL"):
    records = [{"date": 1}]
    w.cache.set(KlineCache.intraday_key(symbol), records)
    return records


# ---- observations: each returns one comparable value per call ----


def broker_sent(key, words):
    """The keyword `key` of the broker request that `_kline(words)` makes (the broker has no data)."""

    def build(w):
        def observe():
            ib = FakeIB([])
            run(make_command("AAPL", list(words), ib=ib)._kline(STOCK, list(words)))
            return ib.calls[0][1][key]

        return observe

    return build


def yahoo_sent(key, words):
    """The keyword `key` of the Yahoo request that `_kline_yfinance(words)` makes (Yahoo has no rows)."""

    def build(w):
        def observe():
            w.yahoo.calls.clear()
            run(make_command("AAPL", list(words))._kline_yfinance(list(words)))
            return w.yahoo.calls[0][1][key]

        return observe

    return build


def who_logs(w):
    """Which logger objects got the lines of a broker count request without data."""

    def observe():
        w.journal.clear()
        run(make_command("AAPL", ["day"], ib=FakeIB([]))._kline(STOCK, ["day"]))
        return w.entries()

    return observe


def who_prints(w):
    """Which printer got the table of a fresh broker intraday request."""

    def observe():
        w.cache._entries.clear()
        w.journal.clear()
        run(make_command("AAPL", ib=FakeIB(minute_bars(2)))._intraday(STOCK))
        return [entry for entry in w.entries() if entry[1] == "print"]

    return observe


def intraday_answer(w):
    """source of a broker intraday answer for a stored curve, or the error of a miss (no broker data)."""
    stored_intraday(w)

    def observe():
        result = run(make_command("AAPL", ib=FakeIB([]))._intraday(STOCK))
        return result.get("source", result.get("error"))

    return observe


def is_date(w):
    return lambda: kline._is_date("2025-01-05")


def run_mode(w):
    """The broker request that run() chose for a range word list: its endDateTime."""

    def observe():
        w.cache._entries.clear()
        obj = make_command("AAPL", list(RANGE), ib=FakeIB(daily_bars(2)))
        run(obj.run())
        return obj.ib.calls[0][1]["endDateTime"]

    return observe


def future_handling(w):
    """What run() hands the broker for a futures contract, or its warning when that fails."""

    def observe():
        w.cache._entries.clear()
        w.journal.clear()
        ib = FakeIB(daily_bars(2))
        obj = make_command("ES", ["day", "2"], state=FakeState(resolve=("ES", FUTURE)), ib=ib)
        run(obj.run())
        if ib.calls:
            sent = ib.calls[0][0][0]
            return type(sent).__name__, sent.secType, sent is FUTURE
        return [text for _, level, text in w.journal if level == "warning"]

    return observe


def fallback_bars(w):
    """Record keys of a fresh fallback intraday answer."""
    w.yahoo.answer = yahoo_frame(2)

    def observe():
        w.cache._entries.clear()
        result = run(make_command("AAPL")._intraday_yfinance())
        return list(result["bars"][0])

    return observe


def strip_step(w):
    """Record keys of a fresh broker intraday answer."""

    def observe():
        w.cache._entries.clear()
        result = run(make_command("AAPL", ib=FakeIB(minute_bars(2)))._intraday(STOCK))
        return list(result["bars"][0])

    return observe


def count_hit(w):
    """count of a broker count answer from a stored list of three records."""
    w.cache.set(KlineCache.count_key("AAPL", "day", "none", 5), [{"n": 1}, {"n": 2}, {"n": 3}])

    def observe():
        return run(make_command("AAPL", ib=FakeIB([]))._kline(STOCK, ["day", "5"]))["count"]

    return observe


def range_texts(w):
    """The date texts of a broker range answer without data."""

    def observe():
        result = run(make_command("AAPL", ib=FakeIB([]))._history(STOCK, list(RANGE)))
        return result["start"], result["end"]

    return observe


def range_end(w):
    """endDateTime of `_history` for a start and an end word."""

    def observe():
        ib = FakeIB([])
        run(make_command("AAPL", ib=ib)._history(STOCK, list(RANGE)))
        return ib.calls[0][1]["endDateTime"]

    return observe


# ---- the cases ----


class Case(NamedTuple):
    observe: object  # world -> observe()
    first: object  # what the untouched module does
    stages: tuple  # (change(mp, w), expected) applied one after another


def stages(*pairs):
    return tuple(pairs)


def rebind(name, value):
    return lambda mp, w: mp.setattr(kline, name, value, raising=False)


def delete(name):
    return lambda mp, w: mp.delitem(vars(kline), name)


def unbind(name):
    """Removes a binding that an earlier stage made with rebind()."""
    return lambda mp, w: mp.delattr(kline, name)


def in_builtins(name, value):
    return lambda mp, w: mp.setattr(builtins, name, value, raising=False)


def out_of_builtins(name):
    return lambda mp, w: mp.delattr(builtins, name)


class NoMatch:
    """A stand-in for the re module whose match finds nothing."""

    @staticmethod
    def match(pattern, text):
        return None


INTRADAY_KEY = KlineCache.intraday_key


class OtherKeys(KlineCache):
    """A cache class whose intraday keys never meet the stored ones."""

    @staticmethod
    def intraday_key(symbol):
        return INTRADAY_KEY(symbol + " elsewhere")


def other_log(mp, w):
    mp.setattr(kline, "logger", NamedLog("other", w.journal))


def other_printer(mp, w):
    mp.setattr(kline, "printFrame", NamedPrinter("other", w.journal))


def other_cache_getter(mp, w):
    other = KlineCache()
    mp.setattr(kline, "_get_cache", lambda: other)


def other_cache(mp, w):
    mp.setattr(kline, "_kline_cache", KlineCache())


NORMALIZE = kline._normalize_yfinance_df


def add_column(hist):
    return NORMALIZE(hist).assign(extra=1)


def tag_frame(df):
    return df.assign(tagged=True)


PERIOD_MAP = dict(kline.PERIOD_MAP, day="8 hours")
MODULE_LINES = [("module", "info"), ("module", "error")]
INTRADAY_KEYS = ["date", "open", "high", "low", "close", "volume", "average", "barCount"]

TABLES = {
    "PERIOD_MAP": Case(broker_sent("barSizeSetting", ["day", "100"]), "1 day", stages((rebind("PERIOD_MAP", PERIOD_MAP), "8 hours"))),
    "ADJUST_KEYWORDS": Case(broker_sent("whatToShow", ["day", "100", "raw"]), "TRADES", stages((rebind("ADJUST_KEYWORDS", {"raw"}), "ADJUSTED_LAST"))),
    "BAR_SECONDS": Case(broker_sent("durationStr", ["day", "100"]), "140 D", stages((rebind("BAR_SECONDS", {"1 day": 43200}), "70 D"))),
    "PERIOD_DEFAULT_COUNT": Case(broker_sent("durationStr", []), "350 D", stages((rebind("PERIOD_DEFAULT_COUNT", {"day": 10}), "14 D"))),
    "DURATION_FACTOR": Case(broker_sent("durationStr", ["day", "100"]), "140 D", stages((rebind("DURATION_FACTOR", {"day": 2.0}), "200 D"))),
    "YF_PERIOD": Case(yahoo_sent("period", ["day"]), "5y", stages((rebind("YF_PERIOD", {"day": "1y"}), "1y"))),
    "YF_INTERVAL": Case(yahoo_sent("interval", ["day"]), "1d", stages((rebind("YF_INTERVAL", {"day": "1wk"}), "1wk"))),
}

NAMES = {
    "logger": Case(who_logs, MODULE_LINES, stages((other_log, [("other", "info"), ("other", "error")]))),
    "KlineCache": Case(intraday_answer, "cache", stages((rebind("KlineCache", OtherKeys), "No intraday data"))),
    "re": Case(is_date, True, stages((rebind("re", NoMatch), False))),
    "_get_cache": Case(intraday_answer, "cache", stages((other_cache_getter, "No intraday data"))),
    "_kline_cache": Case(intraday_answer, "cache", stages((other_cache, "No intraday data"))),
    "printFrame": Case(who_prints, [("module", "print")], stages((other_printer, [("other", "print")]))),
    "Future": Case(future_handling, ("Future", "CONTFUT", False), stages((rebind("Future", Stock), ("Future", "FUT", True)))),
    "_is_date": Case(run_mode, dt.date(2025, 6, 1), stages((rebind("_is_date", lambda s: False), ""))),
    "_is_period": Case(broker_sent("durationStr", ["day", "100"]), "140 D", stages((rebind("_is_period", lambda s: False), "350 D"))),
    "_parse_date": Case(range_end, dt.date(2025, 6, 1), stages((rebind("_parse_date", lambda s: dt.date(2030, 1, 1) if s == RANGE[1] else dt.date(2025, 1, 1)), dt.date(2030, 1, 1)))),
    "_calc_duration": Case(broker_sent("durationStr", ["day", "100"]), "140 D", stages((rebind("_calc_duration", lambda days: f"{days} days"), "140 days"))),
    "_strip_tz": Case(strip_step, INTRADAY_KEYS, stages((rebind("_strip_tz", tag_frame), INTRADAY_KEYS + ["tagged"]))),
    "_normalize_yfinance_df": Case(fallback_bars, INTRADAY_KEYS, stages((rebind("_normalize_yfinance_df", add_column), INTRADAY_KEYS + ["extra"]))),
}

# Deleting the Future name is caught by run()'s handler and logged.
DELETED = {
    name: not_defined(name) for name in list(TABLES) + list(NAMES) if name != "Future"
}
DELETED["Future"] = ["[ES] IBKR failed (name 'Future' is not defined), falling back to yfinance"]


def check(case, w):
    observe = case.observe(w)
    assert outcome(observe) == case.first
    assert outcome(observe) == case.first
    with pytest.MonkeyPatch.context() as mp:
        for change, expected in case.stages:
            change(mp, w)
            assert outcome(observe) == expected
            assert outcome(observe) == expected
    assert outcome(observe) == case.first
    assert outcome(observe) == case.first


@pytest.mark.parametrize("name", list(TABLES) + list(NAMES))
def test_a_rebound_module_name_is_seen_at_the_next_use(world, name):
    check((TABLES | NAMES)[name], world)


@pytest.mark.parametrize("name", list(TABLES) + list(NAMES))
def test_a_deleted_module_name_is_missed_at_the_next_use(world, name):
    case = (TABLES | NAMES)[name]
    check(case._replace(stages=stages((delete(name), DELETED[name]))), world)


# A name bound both in the module and among the built-ins: the module's binding
# wins; once it is deleted the built-in one answers; once that goes too, NameError.
CHAINS = {
    "logger": (lambda mp, w: mp.setattr(builtins, "logger", NamedLog("builtins", w.journal), raising=False),
               [("builtins", "info"), ("builtins", "error")]),
    "re": (in_builtins("re", NoMatch), False),
    "KlineCache": (in_builtins("KlineCache", OtherKeys), "No intraday data"),
    "printFrame": (lambda mp, w: mp.setattr(builtins, "printFrame", NamedPrinter("builtins", w.journal), raising=False),
                   [("builtins", "print")]),
    "Future": (in_builtins("Future", Stock), ("Future", "FUT", True)),
    "_is_date": (in_builtins("_is_date", lambda s: False), ""),
    "PERIOD_MAP": (in_builtins("PERIOD_MAP", PERIOD_MAP), "8 hours"),
    "YF_INTERVAL": (in_builtins("YF_INTERVAL", {"day": "1wk"}), "1wk"),
}


@pytest.mark.parametrize("name", list(CHAINS))
def test_a_name_resolves_through_the_builtins_once_the_module_loses_it(world, name):
    case = (TABLES | NAMES)[name]
    bind_builtin, through_builtins = CHAINS[name]
    check(
        case._replace(
            stages=stages(
                (bind_builtin, case.first),
                (delete(name), through_builtins),
                (out_of_builtins(name), DELETED[name]),
            )
        ),
        world,
    )


def raising(*args, **kwargs):
    raise AssertionError("a module-level binding of a built-in was used")


# Built-in functions, types and exceptions are used directly: a module-level
# binding of the same name, made and removed again, changes nothing.
SHADOWS = [
    ("int", broker_sent("durationStr", ["day", "100"]), "140 D"),
    ("len", count_hit, 3),
    ("str", range_texts, ("2025-01-01", "2025-06-01")),
    ("isinstance", future_handling, ("Future", "CONTFUT", False)),
    ("ValueError", broker_sent("whatToShow", ["day", "adj"]), "ADJUSTED_LAST"),
    ("dict", intraday_answer, "cache"),
]


@pytest.mark.parametrize("name, observe, first", SHADOWS, ids=[s[0] for s in SHADOWS])
def test_a_builtin_shadowed_in_the_module_is_still_the_builtin(world, name, observe, first):
    shadow = KeyError if name == "ValueError" else raising
    check(Case(observe, first, stages((rebind(name, shadow), first), (unbind(name), first))), world)


def test_a_builtin_shadow_changes_nothing_where_the_handler_catches(world):
    """A resolver failure is caught by Exception itself, not by a module binding of that name."""

    def build(w):
        def observe():
            obj = make_command("AAPL", ["day"], state=FakeState(resolve=RuntimeError("down")))
            obj._run_yfinance = fake("fallback").__get__(obj)
            return run(obj.run())["replaced"]

        return observe

    check(Case(build, "fallback", stages((rebind("Exception", KeyError), "fallback"), (unbind("Exception"), "fallback"))), world)


# ---- methods: on the class, on an instance, in a subclass ----


def fake(tag):
    async def method(self, *args):
        return {"symbol": "AAPL", "replaced": tag}

    return method


class Modes(NamedTuple):
    rest: list
    connected: bool
    first: object  # what the untouched method gives, through run()


METHODS = {
    "_kline": Modes(["day", "2"], True, ["symbol", "period", "count", "adjust", "bars", "source"]),
    "_history": Modes(list(RANGE), True, ["symbol", "period", "start", "end", "adjust", "bars", "source"]),
    "_intraday": Modes(["intraday"], True, ["symbol", "type", "bars", "source"]),
    "_run_yfinance": Modes(["day", "2"], False, ["symbol", "period", "count", "adjust", "bars", "source"]),
    "_kline_yfinance": Modes(["day", "2"], False, ["symbol", "period", "count", "adjust", "bars", "source"]),
    "_history_yfinance": Modes(list(RANGE), False, ["symbol", "period", "start", "end", "adjust", "bars", "source"]),
    "_intraday_yfinance": Modes(["intraday"], False, ["symbol", "type", "bars", "source"]),
}


def through_run(w, obj, modes):
    """Keys of what run() answers for one persistent command object, with a fresh cache each time."""
    w.yahoo.answer = yahoo_frame(3, freq="1D")

    def observe():
        w.cache._entries.clear()
        obj.symbol = "AAPL"
        obj.rest = list(modes.rest)
        obj.state = FakeState(connected=modes.connected)
        obj.ib = FakeIB(daily_bars(3))
        result = run(obj.run())
        return result.get("replaced", list(result))

    return observe


@pytest.mark.parametrize("name", list(METHODS))
def test_a_method_replaced_on_the_class_and_restored(world, name):
    modes = METHODS[name]
    obj = kline.IOpKline()
    check(
        Case(
            lambda w: through_run(w, obj, modes),
            modes.first,
            stages(
                (lambda mp, w: mp.setattr(kline.IOpKline, name, fake("class")), "class"),
                (lambda mp, w: mp.setattr(kline.IOpKline, name, fake("class again")), "class again"),
            ),
        ),
        world,
    )


@pytest.mark.parametrize("name", list(METHODS))
def test_an_instance_attribute_shadows_the_method_until_it_is_removed(world, name):
    modes = METHODS[name]
    obj = kline.IOpKline()

    def shadow(mp, w):
        mp.setitem(vars(obj), name, fake("instance").__get__(obj))

    check(Case(lambda w: through_run(w, obj, modes), modes.first, stages((shadow, "instance"))), world)


def test_the_fetch_is_looked_up_on_the_command_each_time(world):
    """The fallback requests await self._yf_history: a replacement on the class or the instance is used."""
    obj = make_command("AAPL")

    async def no_rows(self, **kwargs):
        return pd.DataFrame()

    def observe():
        world.cache._entries.clear()
        world.yahoo.answer = yahoo_frame(3, freq="1D")
        result = run(obj._kline_yfinance(["day", "2"]))
        return result.get("error", result.get("source"))

    check(
        Case(
            lambda w: observe,
            "yfinance",
            stages(
                (lambda mp, w: mp.setattr(kline.IOpKline, "_yf_history", no_rows), "No data returned"),
                (lambda mp, w: mp.delattr(kline.IOpKline, "_yf_history"),
                 Raised(AttributeError, "'IOpKline' object has no attribute '_yf_history'")),
                (lambda mp, w: mp.setitem(vars(obj), "_yf_history", no_rows.__get__(obj)), "No data returned"),
            ),
        ),
        world,
    )


class Sub(kline.IOpKline):
    pass


def test_a_subclass_override_applies_to_its_instances_only(world):
    base, sub = kline.IOpKline(), Sub()
    modes = METHODS["_kline"]

    def build(w):
        on_base, on_sub = through_run(w, base, modes), through_run(w, sub, modes)
        return lambda: (on_base(), on_sub(), on_base(), on_sub())

    first = modes.first
    check(
        Case(
            build,
            (first, first, first, first),
            stages(
                (lambda mp, w: mp.setattr(Sub, "_kline", fake("sub"), raising=False), (first, "sub", first, "sub")),
                (lambda mp, w: mp.setattr(kline.IOpKline, "_kline", fake("base")), ("base", "sub", "base", "sub")),
                (lambda mp, w: mp.delattr(Sub, "_kline"), ("base", "base", "base", "base")),
            ),
        ),
        world,
    )


class Overriding(kline.IOpKline):
    async def _kline(self, contract, rest):
        return {"symbol": self.symbol, "replaced": "override"}

    async def _yf_history(self, **kwargs):
        return None


def test_a_subclass_defined_with_overrides_alternating_with_the_base(world):
    base, sub = kline.IOpKline(), Overriding()
    count_fallback = Modes(["day", "2"], False, None)

    def build(w):
        steps = [
            through_run(w, base, METHODS["_kline"]),
            through_run(w, sub, METHODS["_kline"]),
            through_run(w, base, count_fallback),
            through_run(w, sub, count_fallback),
        ]
        return lambda: tuple(step() for step in steps)

    count_keys = METHODS["_kline"].first
    check(Case(build, (count_keys, "override", count_keys, ["error", "symbol"]), ()), world)


# ---- the logger's own methods ----


def test_a_method_replaced_on_the_logger_object_or_its_class(world, monkeypatch):
    log = NamedLog("module", world.journal)
    monkeypatch.setattr(kline, "logger", log)

    def elsewhere(level):
        return lambda fmt, *args: world.journal.append(("patched", level, fmt.format(*args)))

    check(
        Case(
            who_logs,
            MODULE_LINES,
            stages(
                (lambda mp, w: mp.setitem(vars(log), "info", elsewhere("info")), [("patched", "info"), ("module", "error")]),
                (lambda mp, w: mp.setattr(NamedLog, "error", lambda self, fmt, *a: elsewhere("error")(fmt, *a)),
                 [("patched", "info"), ("patched", "error")]),
                (lambda mp, w: mp.delitem(vars(log), "info"), [("module", "info"), ("patched", "error")]),
            ),
        ),
        world,
    )


def test_a_method_replaced_on_the_loguru_logger(world, monkeypatch):
    monkeypatch.setattr(kline, "logger", loguru.logger)
    seen = []

    def observe():
        seen.clear()
        run(make_command("AAPL", ["day"], ib=FakeIB([]))._kline(STOCK, ["day"]))
        return list(seen)

    def record(level):
        return lambda fmt, *args: seen.append((level, fmt.format(*args)))

    check(
        Case(
            lambda w: observe,
            [],
            stages(
                (lambda mp, w: mp.setitem(vars(loguru.logger), "error", record("error")),
                 [("error", "[AAPL] No data returned")]),
                (lambda mp, w: mp.setitem(vars(loguru.logger), "info", record("info")),
                 [("info", "[AAPL] kline: period=day (1 day), count=250, duration=350 D, what=TRADES"),
                  ("error", "[AAPL] No data returned")]),
            ),
        ),
        world,
    )


# ---- client objects whose class changes, class attributes that change ----


class Resolving(FakeState):
    pass


class Unknown(FakeState):
    async def positionalQuoteRepopulate(self, symbol):
        self.asked.append(symbol)
        return "", None


class Answering(FakeIB):
    pass


class Silent(FakeIB):
    async def reqHistoricalDataAsync(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return []


class Forgetful(KlineCache):
    def get(self, key):
        return None


def run_answer(w, state=None, ib=None, rest=("day", "2"), obj=None):
    """source of what run() answers, or its error (the fallback has no rows)."""
    w.yahoo.answer = pd.DataFrame()

    def observe():
        w.cache._entries.clear()
        cmd = make_command("AAPL", list(rest), state=state, ib=ib) if obj is None else obj
        result = run(cmd.run())
        return result.get("source", result.get("error"))

    return observe


def test_the_state_object_changes_class_between_calls(world):
    state = Resolving()
    check(
        Case(
            lambda w: run_answer(w, state=state, ib=FakeIB(daily_bars(3))),
            "ibkr",
            stages((lambda mp, w: mp.setattr(state, "__class__", Unknown), "No data returned")),
        ),
        world,
    )


def test_the_broker_client_changes_class_between_calls(world):
    ib = Answering(minute_bars(2))

    def build(w):
        def observe():
            w.cache._entries.clear()
            result = run(make_command("AAPL", ib=ib)._intraday(STOCK))
            return result.get("source", result.get("error"))

        return observe

    check(Case(build, "ibkr", stages((lambda mp, w: mp.setattr(ib, "__class__", Silent), "No intraday data"))), world)


def test_the_cache_object_changes_class_between_calls(world):
    check(
        Case(
            intraday_answer,
            "cache",
            stages((lambda mp, w: mp.setattr(w.cache, "__class__", Forgetful), "No intraday data")),
        ),
        world,
    )


class ClassLevelState:
    """Application state whose connected flag lives on the class."""

    connected = True

    async def positionalQuoteRepopulate(self, symbol):
        return symbol, STOCK


def test_a_class_attribute_of_the_state_changes_between_calls(world):
    check(
        Case(
            lambda w: run_answer(w, state=ClassLevelState(), ib=FakeIB(daily_bars(3))),
            "ibkr",
            stages((lambda mp, w: mp.setattr(ClassLevelState, "connected", False), "No data returned")),
        ),
        world,
    )


def test_a_class_attribute_of_the_command_base_changes_between_calls(world):
    """A command without its own ib reads the one its base class holds."""
    obj = kline.IOpKline()
    obj.symbol = "AAPL"

    def build(w):
        def observe():
            w.cache._entries.clear()
            result = run(obj._intraday(STOCK))
            return result.get("source", result.get("error"))

        return observe

    check(
        Case(
            build,
            Raised(AttributeError, "'NoneType' object has no attribute 'reqHistoricalDataAsync'"),
            stages(
                (lambda mp, w: mp.setattr(IOp, "ib", FakeIB(minute_bars(2))), "ibkr"),
                (lambda mp, w: mp.setattr(kline.IOpKline, "ib", FakeIB([]), raising=False), "No intraday data"),
            ),
        ),
        world,
    )


def test_a_method_of_the_cache_class_replaced_between_calls(world):
    check(
        Case(
            intraday_answer,
            "cache",
            stages(
                (lambda mp, w: mp.setattr(KlineCache, "get", lambda self, key: None), "No intraday data"),
                (lambda mp, w: mp.setitem(vars(w.cache), "get", lambda key: []), "cache"),
            ),
        ),
        world,
    )


def test_a_key_builder_replaced_on_the_cache_class_between_calls(world):
    check(
        Case(
            intraday_answer,
            "cache",
            stages((lambda mp, w: mp.setattr(KlineCache, "intraday_key", staticmethod(OtherKeys.intraday_key)), "No intraday data")),
        ),
        world,
    )


class GetOverride(dict):
    """A table whose get is a Python method: a third kind of object that `get` is called on."""

    def get(self, key, default=None):
        return dict.get(self, key, default)


KLINE_CACHE_GET = KlineCache.get


def test_one_method_name_on_three_kinds_of_object(world):
    """`get` is called on dict tables and on the cache in one request; each stays its own."""
    check(
        Case(
            count_hit,
            3,
            stages(
                (lambda mp, w: mp.setattr(KlineCache, "get", lambda self, key: [{"n": 0}]), 1),
                (rebind("BAR_SECONDS", GetOverride(kline.BAR_SECONDS)), 1),
                (rebind("DURATION_FACTOR", GetOverride(kline.DURATION_FACTOR)), 1),
                (lambda mp, w: mp.setattr(KlineCache, "get", KLINE_CACHE_GET), 3),
                (lambda mp, w: mp.setattr(GetOverride, "get", lambda self, key, default=None: 43200), 3),
            ),
        ),
        world,
    )


# ---- attributes of modules the command reads (re.match, math.ceil, ...) ----


class MatchingModule(types.ModuleType):
    """A module class whose `match` property takes precedence over the module's namespace."""

    @property
    def match(self):
        return lambda pattern, text: True


def test_a_module_attribute_rebound_deleted_or_shadowed_by_its_class(world):
    fake_re = types.ModuleType("fake_re")
    fake_re.match = re.match

    check(
        Case(
            is_date,
            True,
            stages(
                (rebind("re", fake_re), True),
                (lambda mp, w: mp.setattr(fake_re, "match", NoMatch.match), False),
                (lambda mp, w: mp.delattr(fake_re, "match"), Raised(AttributeError, "module 'fake_re' has no attribute 'match'")),
                (lambda mp, w: mp.setattr(fake_re, "__getattr__", lambda name: NoMatch.match, raising=False), False),
                (lambda mp, w: mp.setattr(fake_re, "match", re.match, raising=False), True),
                (lambda mp, w: mp.setattr(fake_re, "__class__", MatchingModule), True),
                (lambda mp, w: mp.setitem(vars(fake_re), "match", NoMatch.match), True),
                (lambda mp, w: mp.setattr(fake_re, "__class__", types.ModuleType), False),
            ),
        ),
        world,
    )


def test_an_attribute_of_a_real_module_replaced_between_calls(world):
    """math.ceil, as the count path calls it, patched on the math module itself."""
    check(
        Case(
            broker_sent("durationStr", ["day", "100"]),
            "140 D",
            stages(
                (lambda mp, w: mp.setattr(math, "ceil", lambda x: 7), "7 D"),
                (lambda mp, w: mp.delattr(math, "ceil"), Raised(AttributeError, "module 'math' has no attribute 'ceil'")),
            ),
        ),
        world,
    )



# ---- class methods read from a class (datetime.datetime.fromisoformat) ----


class Stamp(dt.datetime):
    """A datetime class whose date() tells which class the parser's class method was called on."""

    def date(self):
        return type(self).__name__


class LaterStamp(Stamp):
    pass


def parse_date(w):
    return lambda: kline._parse_date("2025-01-05")


def with_datetime_class(cls):
    def change(mp, w):
        fake = types.ModuleType("fake_datetime")
        fake.datetime = cls
        mp.setitem(vars(kline), "datetime", fake)

    return change


def test_a_class_method_sees_the_class_it_was_read_from_and_its_replacements(world):
    check(
        Case(
            parse_date,
            dt.date(2025, 1, 5),
            stages(
                (with_datetime_class(Stamp), "Stamp"),
                (with_datetime_class(LaterStamp), "LaterStamp"),
                (lambda mp, w: mp.setattr(LaterStamp, "fromisoformat", classmethod(lambda cls, s: Stamp(2020, 1, 1)), raising=False), "Stamp"),
                (lambda mp, w: mp.delattr(LaterStamp, "fromisoformat"), "LaterStamp"),
                (lambda mp, w: mp.setattr(Stamp, "fromisoformat", staticmethod(lambda s: s)), Raised(AttributeError, "'str' object has no attribute 'date'")),
                (lambda mp, w: mp.delattr(Stamp, "fromisoformat"), "LaterStamp"),
            ),
        ),
        world,
    )


def keys_and_class(self):
    return type(self).__name__, sorted(self)


# Built-in class methods of each calling convention, given the parser's name
# on a subclass of their own type: what the parser's call does with each is
# compared with what Python does.
CLASS_METHOD_FORMS = {
    "fast-call": type("Keys", (dict,), {"fromisoformat": vars(dict)["fromkeys"], "date": keys_and_class}),
    "one-argument": type("FromStamp", (dt.date,), {"fromisoformat": vars(dt.date)["fromtimestamp"]}),
    "no-argument": type("Today", (dt.date,), {"fromisoformat": vars(dt.date)["today"]}),
    "keywords": type("Combined", (dt.datetime,), {"fromisoformat": vars(dt.datetime)["combine"]}),
}


@pytest.mark.parametrize("cls", CLASS_METHOD_FORMS.values(), ids=CLASS_METHOD_FORMS.keys())
def test_a_built_in_class_method_of_each_form_as_python_calls_it(world, cls, monkeypatch):
    expected = outcome(lambda: cls.fromisoformat("2025-01-05").date())
    with_datetime_class(cls)(monkeypatch, world)
    for _ in range(2):
        assert outcome(lambda: kline._parse_date("2025-01-05")) == expected
