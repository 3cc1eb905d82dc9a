"""Calling conventions of the module's functions and methods.

The seven module-level functions and the ten methods of IOpKline: argument
counts and keywords, exact-type parameters, the int() conversion of
`back_days`, the order "checks first, coroutine after", traceback entries,
metadata and binding, names looked up at each use, and the `-> dict` check
of `run` and `_run_yfinance`.
"""

from __future__ import annotations

import asyncio
import builtins
import collections
import decimal
import fractions
import gc
import inspect
import re
import traceback
import types
import warnings

import pytest
from ib_async import Stock

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, yahoo_frame

MOD = "korvantis.cmds.quotes.kline"
SOURCE_RE = re.compile(r"(^|/)korvantis/cmds/quotes/kline\.(py|pyx|c|cc|cpp|cxx)$")
K = kline.IOpKline

# name, definition line, parameters, async?
METHODS = [
    ("argmap", 188, ["self"], False),
    ("run", 194, ["self"], True),
    ("_kline", 248, ["self", "contract", "rest"], True),
    ("_history", 345, ["self", "contract", "rest"], True),
    ("_intraday", 439, ["self", "contract"], True),
    ("_yf_history", 485, ["self"], True),  # and **kwargs
    ("_run_yfinance", 501, ["self", "rest"], True),
    ("_kline_yfinance", 510, ["self", "rest"], True),
    ("_history_yfinance", 579, ["self", "rest"], True),
    ("_intraday_yfinance", 648, ["self"], True),
]
ASYNC_METHODS = [m[0] for m in METHODS if m[3]]

# name, definition line, parameters
FUNCTIONS = [
    ("_get_cache", 88, []),
    ("_is_date", 95, ["s"]),
    ("_is_period", 104, ["s"]),
    ("_parse_date", 109, ["s"]),
    ("_calc_duration", 118, ["back_days"]),
    ("_strip_tz", 129, ["df"]),
    ("_normalize_yfinance_df", 137, ["hist"]),
]

# Method metadata: annotations in order, docstring.
METADATA = {
    "argmap": ({}, None),
    "run": ({"return": "dict"}, None),
    "_kline": ({"contract": "Contract", "rest": "list[str]", "return": "dict"}, None),
    "_history": ({"contract": "Contract", "rest": "list[str]", "return": "dict"}, None),
    "_intraday": ({"contract": "Contract", "return": "dict"}, None),
    "_yf_history": ({"return": "pd.DataFrame | None"}, None),
    "_run_yfinance": ({"rest": "list[str]", "return": "dict"},
                      "Dispatch kline query to yfinance based on arg pattern."),
    "_kline_yfinance": ({"rest": "list[str]", "return": "dict"}, "Candlestick data via yfinance (latest N bars)."),
    "_history_yfinance": ({"rest": "list[str]", "return": "dict"}, "Historical data via yfinance (date range)."),
    "_intraday_yfinance": ({"return": "dict"}, "Intraday data via yfinance."),
}


class MyStr(str):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


def valid_args(params, obj):
    """One accepted value per parameter."""
    values = {"self": obj, "contract": Stock("AAPL", "SMART", "USD"), "rest": [], "s": "2024-01-02",
              "back_days": 3, "df": object(), "hist": yahoo_frame(2)}
    return [values[p] for p in params]


def discard(result):
    """Closes a coroutine a successful call made, so that no warning follows it."""
    if hasattr(result, "close") and hasattr(result, "send"):
        result.close()
    return result


def entries(exc):
    return traceback.extract_tb(exc.__traceback__)


def ours(exc):
    return [e for e in entries(exc) if SOURCE_RE.search(e.filename)]


def assert_definition_entry(exc, dotted, line):
    """The argument error's one entry of ours: the definition line and the dotted name, innermost."""
    mine = ours(exc)
    assert len(mine) == 1, entries(exc)
    entry = mine[0]
    assert entry.lineno == line
    assert entry.name == dotted
    last = entries(exc)[-1]
    assert (last.filename, last.lineno, last.name) == (entry.filename, entry.lineno, entry.name), "innermost"


def count_text(name, n, given):
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


@pytest.fixture
def obj():
    return make_command()


@pytest.fixture
def no_unawaited_warning():
    """Fails the test if a coroutine object was made and dropped unawaited."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught
        gc.collect()
    unawaited = [w for w in caught if issubclass(w.category, RuntimeWarning) and "never awaited" in str(w.message)]
    assert unawaited == [], [str(w.message) for w in unawaited]


# ------------------------------------------------------------------ counts


def _count_cases():
    for name, line, params, _ in METHODS:
        n = len(params)
        yield pytest.param(name, line, n, 0, id=f"{name}-0")
        yield pytest.param(name, line, n, n + 1, id=f"{name}-{n + 1}")
        if n > 2:
            yield pytest.param(name, line, n, 1, id=f"{name}-1")
        yield pytest.param(name, line, n, n + 3, id=f"{name}-{n + 3}")


@pytest.mark.parametrize("name, line, n, given", list(_count_cases()))
def test_method_wrong_positional_count(obj, no_unawaited_warning, name, line, n, given):
    params = [p for m in METHODS if m[0] == name for p in m[2]]
    args = (valid_args(params, obj) + [object()] * 5)[:given]
    with pytest.raises(TypeError) as info:
        getattr(K, name)(*args)
    assert str(info.value) == count_text(name, n, given)
    assert_definition_entry(info.value, f"{MOD}.IOpKline.{name}", line)


@pytest.mark.parametrize("name, line, params, _", METHODS, ids=[m[0] for m in METHODS])
def test_method_through_instance_counts_self(obj, no_unawaited_warning, name, line, params, _):
    extra = [object()] * len(params)  # one too many once self is bound
    with pytest.raises(TypeError) as info:
        getattr(obj, name)(*extra)
    assert str(info.value) == count_text(name, len(params), len(params) + 1)
    assert_definition_entry(info.value, f"{MOD}.IOpKline.{name}", line)


@pytest.mark.parametrize(
    "call, text",
    [
        pytest.param(lambda o: K.argmap(), "argmap() takes exactly 1 positional argument (0 given)", id="argmap()"),
        pytest.param(lambda o: K.argmap(o, o), "argmap() takes exactly 1 positional argument (2 given)",
                     id="argmap(o,o)"),
        pytest.param(lambda o: K._kline(o), "_kline() takes exactly 3 positional arguments (1 given)", id="_kline(o)"),
        pytest.param(lambda o: K._kline(o, rest=[]), "_kline() takes exactly 3 positional arguments (1 given)",
                     id="_kline(o,rest=)"),
        pytest.param(lambda o: K._kline(self=o, contract=1),
                     "_kline() takes exactly 3 positional arguments (2 given)", id="_kline(self=,contract=)"),
        pytest.param(lambda o: K._history(o, contract=1), "_history() takes exactly 3 positional arguments (2 given)",
                     id="_history(o,contract=)"),
        pytest.param(lambda o: K._intraday(contract=1), "_intraday() takes exactly 2 positional arguments (0 given)",
                     id="_intraday(contract=)"),
        pytest.param(lambda o: K._yf_history(o, 1), "_yf_history() takes exactly 1 positional argument (2 given)",
                     id="_yf_history(o,1)"),
        pytest.param(lambda o: K._yf_history(period="1d"),
                     "_yf_history() takes exactly 1 positional argument (0 given)", id="_yf_history(period=)"),
        pytest.param(lambda o: K._run_yfinance(rest=[]),
                     "_run_yfinance() takes exactly 2 positional arguments (0 given)", id="_run_yfinance(rest=)"),
    ],
)
def test_count_texts_of_named_cases(obj, no_unawaited_warning, call, text):
    with pytest.raises(TypeError) as info:
        call(obj)
    assert str(info.value) == text


@pytest.mark.parametrize("name, line, params", [f for f in FUNCTIONS if f[2]], ids=[f[0] for f in FUNCTIONS if f[2]])
def test_module_function_wrong_positional_count(name, line, params):
    f = getattr(kline, name)
    for given in (0, 2, 4):
        with pytest.raises(TypeError) as info:
            f(*["x"] * given)
        assert str(info.value) == count_text(name, 1, given)
        assert_definition_entry(info.value, f"{MOD}.{name}", line)


@pytest.mark.parametrize(
    "args, kwargs, reference",
    [
        pytest.param((1,), {}, lambda: __import__("os").getpid(1), id="positional"),
        pytest.param((1, 2), {}, lambda: __import__("os").getpid(1, 2), id="two"),
        pytest.param((), {"x": 1}, lambda: __import__("os").getpid(x=1), id="keyword"),
    ],
)
def test_get_cache_refuses_arguments_with_the_interpreters_own_error(args, kwargs, reference):
    with pytest.raises(TypeError) as info:
        kline._get_cache(*args, **kwargs)
    # The interpreter's own text for a no-argument built-in, as for os.getpid.
    with pytest.raises(TypeError) as ref:
        reference()
    own = str(ref.value).replace(f"{__import__('os').getpid.__module__}.getpid", f"{MOD}._get_cache")
    assert str(info.value) == own
    assert "_get_cache() takes no" in str(info.value)
    assert ours(info.value) == []
    assert kline._kline_cache is None, "the refused call created no cache"


# ---------------------------------------------------------------- keywords


@pytest.mark.parametrize("name, line, params, _", METHODS, ids=[m[0] for m in METHODS])
def test_method_unexpected_keyword(obj, no_unawaited_warning, name, line, params, _):
    args = valid_args(params, obj)
    if name == "_yf_history":
        # Takes any keyword arguments: nothing is unexpected; the call makes a coroutine.
        c = K._yf_history(*args, bogus=1)
        assert c.__qualname__ == "IOpKline._yf_history"
        c.close()
        return
    with pytest.raises(TypeError) as info:
        getattr(K, name)(*args, bogus=1)
    assert str(info.value) == f"{name}() got an unexpected keyword argument 'bogus'"
    assert_definition_entry(info.value, f"{MOD}.IOpKline.{name}", line)


@pytest.mark.parametrize("name, line, params, _", METHODS, ids=[m[0] for m in METHODS])
def test_method_multiple_values(obj, no_unawaited_warning, name, line, params, _):
    args = valid_args(params, obj)
    for param in params:
        with pytest.raises(TypeError) as info:
            getattr(K, name)(*args, **{param: args[params.index(param)]})
        assert str(info.value) == f"{name}() got multiple values for keyword argument '{param}'"
        assert_definition_entry(info.value, f"{MOD}.IOpKline.{name}", line)


@pytest.mark.parametrize("name, line, params, _", METHODS, ids=[m[0] for m in METHODS])
def test_method_keywords_must_be_strings(obj, no_unawaited_warning, name, line, params, _):
    f = getattr(K, name)
    with pytest.raises(TypeError) as info:
        type(f).__call__(f, *valid_args(params, obj), **{1: 2})
    assert str(info.value) == f"{name}() keywords must be strings"
    assert_definition_entry(info.value, f"{MOD}.IOpKline.{name}", line)


@pytest.mark.parametrize("name, line, params, is_async", METHODS, ids=[m[0] for m in METHODS])
def test_method_accepts_every_parameter_by_position_or_keyword(obj, name, line, params, is_async):
    args = valid_args(params, obj)
    by_keyword = dict(zip(params, args))
    for call in (lambda: getattr(K, name)(*args), lambda: getattr(K, name)(**by_keyword),
                 lambda: getattr(K, name)(args[0], **dict(list(by_keyword.items())[1:]))):
        result = call()
        if is_async:
            assert type(result).__name__ != "dict"
            assert result.__qualname__ == f"IOpKline.{name}"
            result.close()
        else:
            assert isinstance(result, list) and len(result) == 2


@pytest.mark.parametrize(
    "name, kwargs, expected",
    [
        ("_is_date", {"s": "today"}, True),
        ("_is_period", {"s": "day"}, True),
        ("_parse_date", {"s": "2024-02-29"}, __import__("datetime").date(2024, 2, 29)),
        ("_calc_duration", {"back_days": 140}, "140 D"),
    ],
)
def test_module_function_by_keyword(name, kwargs, expected):
    assert getattr(kline, name)(**kwargs) == expected


def test_strip_tz_by_keyword_returns_its_argument():
    sentinel = object()
    assert kline._strip_tz(df=sentinel) is sentinel


@pytest.mark.parametrize("name, line, params", [f for f in FUNCTIONS if f[2]], ids=[f[0] for f in FUNCTIONS if f[2]])
def test_module_function_keyword_errors(name, line, params):
    f = getattr(kline, name)
    (param,) = params
    with pytest.raises(TypeError) as info:
        f("x", bogus=1)
    assert str(info.value) == f"{name}() got an unexpected keyword argument 'bogus'"
    assert_definition_entry(info.value, f"{MOD}.{name}", line)
    with pytest.raises(TypeError) as info:
        f("x", **{param: "x"})
    assert str(info.value) == f"{name}() got multiple values for keyword argument '{param}'"
    assert_definition_entry(info.value, f"{MOD}.{name}", line)


# -------------------------------------------------------------- exact types

STR_FUNCS = ["_is_date", "_is_period", "_parse_date"]
LIST_METHODS = ["_kline", "_history", "_run_yfinance", "_kline_yfinance", "_history_yfinance"]
BAD_STR = [
    pytest.param(None, "NoneType", False, id="None"),
    pytest.param(MyStr("day"), "MyStr", True, id="str-subclass"),
    pytest.param(5, "int", False, id="int"),
    pytest.param(b"day", "bytes", False, id="bytes"),
    pytest.param(["day"], "list", False, id="list"),
]
BAD_LIST = [
    pytest.param(None, "NoneType", False, id="None"),
    pytest.param(MyList(["day"]), "MyList", True, id="list-subclass"),
    pytest.param(("day",), "tuple", False, id="tuple"),
    pytest.param("day", "str", False, id="str"),
    pytest.param(collections.UserList(["day"]), "UserList", False, id="UserList"),
]


def assert_type_refusal(exc, param, expected, got, subclass):
    assert type(exc) is TypeError
    assert str(exc) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    notes = getattr(exc, "__notes__", None)
    if subclass:
        assert notes is not None and len(notes) == 1, notes
        assert "subclass" in notes[0].lower()
    else:
        assert notes is None
    assert ours(exc) == [], "a refused exact-type test adds no traceback entry"


@pytest.mark.parametrize("value, got, subclass", BAD_STR)
@pytest.mark.parametrize("name", STR_FUNCS)
def test_str_parameter_is_exactly_str(name, value, got, subclass):
    f = getattr(kline, name)
    for call in (lambda: f(value), lambda: f(s=value)):
        with pytest.raises(TypeError) as info:
            call()
        assert_type_refusal(info.value, "s", "str", got, subclass)


def _list_call(name, obj, rest, keyword):
    m = getattr(K, name)
    contract = Stock("AAPL", "SMART", "USD")
    if name in ("_kline", "_history"):
        return m(obj, contract, rest=rest) if keyword else m(obj, contract, rest)
    return m(obj, rest=rest) if keyword else m(obj, rest)


@pytest.mark.parametrize("value, got, subclass", BAD_LIST)
@pytest.mark.parametrize("name", LIST_METHODS)
def test_rest_parameter_is_exactly_list(obj, no_unawaited_warning, name, value, got, subclass):
    for keyword in (False, True):
        with pytest.raises(TypeError) as info:
            _list_call(name, obj, value, keyword)
        assert_type_refusal(info.value, "rest", "list", got, subclass)


@pytest.mark.parametrize("name", LIST_METHODS)
def test_list_items_and_contract_are_not_examined(obj, name):
    c = _list_call(name, obj, [1, None, b"x"], False)
    assert c.__name__ == name
    c.close()
    for contract in (None, 5, "AAPL", object()):
        for m in ("_kline", "_history"):
            getattr(K, m)(obj, contract, []).close()
        K._intraday(obj, contract).close()


@pytest.mark.parametrize("name", ["argmap", "run", "_intraday_yfinance"])
def test_self_is_not_type_tested(name):
    result = getattr(K, name)(object())
    if name == "argmap":
        assert len(result) == 2
    else:
        result.close()


# ---------------------------------------------------- _calc_duration int()


class WeirdInt(int):
    def __str__(self):
        return "weird"

    __repr__ = __str__


class Floaty:
    """A number only through __float__: int() cannot take it."""

    def __float__(self):
        return 3.7


class Indexy:
    def __index__(self):
        return 12


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(365.9, "365 D", id="365.9"),
        pytest.param(True, "1 D", id="True"),
        pytest.param(False, "0 D", id="False"),
        pytest.param(-7.9, "-7 D", id="-7.9-truncates-toward-zero"),
        pytest.param(365.0, "365 D", id="365.0"),
        pytest.param(366.2, "2 Y", id="366.2"),
        pytest.param(decimal.Decimal("730.99"), "2 Y", id="Decimal"),
        pytest.param(fractions.Fraction(1463, 2), "3 Y", id="Fraction-731.5"),
        pytest.param(WeirdInt(5), "5 D", id="int-subclass-converted"),
        pytest.param(Indexy(), "12 D", id="__index__"),
    ],
)
def test_calc_duration_converts_numbers_with_int(value, expected):
    assert kline._calc_duration(value) == expected
    assert kline._calc_duration(back_days=value) == expected


def test_calc_duration_numpy_numbers():
    np = pytest.importorskip("numpy")
    assert kline._calc_duration(np.int64(140)) == "140 D"
    assert kline._calc_duration(np.float64(400.5)) == "2 Y"


@pytest.mark.parametrize(
    "value, error, text",
    [
        pytest.param("30", TypeError, "Argument 'back_days' has incorrect type (expected int, got str)", id="str"),
        pytest.param(None, TypeError, "Argument 'back_days' has incorrect type (expected int, got NoneType)",
                     id="None"),
        pytest.param([3], TypeError, "Argument 'back_days' has incorrect type (expected int, got list)", id="list"),
        pytest.param(b"3", TypeError, "Argument 'back_days' has incorrect type (expected int, got bytes)", id="bytes"),
        pytest.param(float("nan"), ValueError, "cannot convert float NaN to integer", id="nan"),
        pytest.param(float("inf"), OverflowError, "cannot convert float infinity to integer", id="inf"),
        pytest.param(float("-inf"), OverflowError, "cannot convert float infinity to integer", id="-inf"),
        pytest.param(decimal.Decimal("NaN"), ValueError, None, id="Decimal-NaN"),
        pytest.param(complex(3, 0), TypeError, None, id="complex"),
    ],
)
def test_calc_duration_refusals(value, error, text):
    with pytest.raises(error) as info:
        kline._calc_duration(value)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text


def test_calc_duration_floaty_object_is_a_number_but_int_refuses_it():
    with pytest.raises(TypeError):
        kline._calc_duration(Floaty())


# ----------------------------------------- checks before any coroutine exists

FAILING_CALLS = [
    pytest.param(lambda o: K.run(), id="run()"),
    pytest.param(lambda o: K.run(o, o), id="run(o,o)"),
    pytest.param(lambda o: K.run(o, x=1), id="run(o,x=)"),
    pytest.param(lambda o: K._kline(o, None, None), id="_kline-rest-None"),
    pytest.param(lambda o: K._kline(o, None, MyList()), id="_kline-rest-subclass"),
    pytest.param(lambda o: K._history(o, None, rest=()), id="_history-rest-tuple"),
    pytest.param(lambda o: K._intraday(o), id="_intraday(o)"),
    pytest.param(lambda o: K._yf_history(o, 1), id="_yf_history(o,1)"),
    pytest.param(lambda o: o._run_yfinance("day"), id="_run_yfinance-str"),
    pytest.param(lambda o: o._kline_yfinance(rest=None), id="_kline_yfinance-None"),
    pytest.param(lambda o: o._history_yfinance(), id="_history_yfinance()"),
    pytest.param(lambda o: o._intraday_yfinance(1), id="_intraday_yfinance(1)"),
    pytest.param(lambda o: type(K.run).__call__(K.run, o, **{1: 2}), id="run-nonstring-keyword"),
]


@pytest.mark.parametrize("call", FAILING_CALLS)
def test_failed_call_makes_no_coroutine(obj, call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError):
            call(obj)
        gc.collect()
    assert [str(w.message) for w in caught] == []


def test_calling_an_async_method_runs_nothing(obj):
    state = FakeState()
    ib = FakeIB(daily_bars(3))
    obj = make_command(rest=["day", "3"], state=state, ib=ib)
    coros = [obj.run(), obj._kline(Stock("AAPL", "SMART", "USD"), ["day", "3"]), obj._intraday(None),
             obj._run_yfinance([]), obj._yf_history(period="1d")]
    assert state.asked == [] and ib.calls == []
    assert kline._kline_cache is None
    for c in coros:
        c.close()
    assert state.asked == [] and ib.calls == []


# --------------------------------------------------------- traceback entries


def test_exception_in_run_body_names_run(obj):
    obj.state = object()  # no `connected`
    with pytest.raises(AttributeError) as info:
        asyncio.run(obj.run())
    (entry,) = ours(info.value)
    assert entry.name == "run"
    assert 194 < entry.lineno < 248


def test_exception_in_kline_body_names_kline(obj, monkeypatch):
    monkeypatch.delattr(kline, "PERIOD_MAP")
    with pytest.raises(NameError) as info:
        asyncio.run(obj._kline(Stock("AAPL", "SMART", "USD"), ["day"]))
    assert str(info.value) == "name 'PERIOD_MAP' is not defined"
    # _is_period (called by the count-word reader) fails first, then the body of _kline.
    mine = ours(info.value)
    assert [e.name for e in mine] == ["_kline", f"{MOD}._is_period"]
    assert 248 < mine[0].lineno < 345
    assert 104 <= mine[1].lineno < 109


class Boom(BaseException):
    """Not an Exception: run() never catches it."""


def test_nested_bodies_each_add_their_entry_outer_first(printed, logs):
    printed.fail = Boom("printing")
    obj = make_command(rest=["day", "3"], ib=FakeIB(daily_bars(3)))
    c = obj.run()
    with pytest.raises(Boom) as info:
        c.send(None)  # every awaited object finishes at once: no suspension
    mine = ours(info.value)
    assert [e.name for e in mine] == ["run", "_kline"]
    assert 194 < mine[0].lineno < 248
    assert 248 < mine[1].lineno < 345


class SuspendingIB(FakeIB):
    """Answers only after giving the event loop a turn."""

    async def reqHistoricalDataAsync(self, *args, **kwargs):
        await asyncio.sleep(0)
        return await super().reqHistoricalDataAsync(*args, **kwargs)


@pytest.mark.parametrize("ib_class", [FakeIB, SuspendingIB], ids=["at-once", "after-suspending"])
def test_each_body_reports_the_line_it_was_at(ib_class):
    # _kline calls functions of the module's own before the request; when the request fails,
    # its entry has the request's line, and run's the line that awaited _kline.
    obj = make_command(rest=["day", "3"], ib=ib_class(Boom("request")))
    c = obj.run()
    with pytest.raises(Boom) as info:
        while True:
            c.send(None)
    assert [(e.name, e.lineno) for e in ours(info.value)] == [("run", 229), ("_kline", 289)]


def test_exception_in_argmap_body_gets_dotted_entry(obj, monkeypatch):
    def bad_darg(*args, **kwargs):
        raise ValueError("descriptor refused")

    monkeypatch.setattr(kline, "DArg", bad_darg)
    with pytest.raises(ValueError, match="descriptor refused") as info:
        obj.argmap()
    mine = ours(info.value)
    assert [e.name for e in mine] == [f"{MOD}.IOpKline.argmap"]
    assert 188 <= mine[0].lineno < 194
    # The exception raised by DArg passes unchanged.
    assert type(info.value) is ValueError


def test_exception_in_module_function_body_gets_dotted_entry():
    with pytest.raises(ValueError) as info:
        kline._parse_date("2024-13-45")
    mine = ours(info.value)
    assert [e.name for e in mine] == [f"{MOD}._parse_date"]
    assert 109 <= mine[0].lineno < 118


def test_entry_file_is_the_source_path(obj):
    with pytest.raises(TypeError) as info:
        K.argmap()
    (entry,) = ours(info.value)
    stem, dot, ext = entry.filename.rpartition(".")
    assert stem.endswith("korvantis/cmds/quotes/kline") and dot == "." and ext


# ---------------------------------------------------------------- metadata


@pytest.mark.parametrize("name", [m[0] for m in METHODS])
def test_method_metadata(name):
    f = K.__dict__[name]
    annotations, doc = METADATA[name]
    assert f.__name__ == name
    assert f.__qualname__ == f"IOpKline.{name}"
    assert f.__module__ == MOD
    assert f.__doc__ == doc
    assert f.__annotations__ == annotations
    assert list(f.__annotations__.items()) == list(annotations.items())
    assert all(type(v) is str for v in f.__annotations__.values())


def test_named_metadata_cases():
    assert K.run.__qualname__ == "IOpKline.run"
    assert K._run_yfinance.__doc__ == "Dispatch kline query to yfinance based on arg pattern."
    assert K.run.__doc__ is None


@pytest.mark.parametrize("name, line, params, is_async", METHODS, ids=[m[0] for m in METHODS])
def test_binding_like_a_python_function(obj, name, line, params, is_async):
    f = K.__dict__[name]
    assert getattr(K, name) is f, "read through the class: the function itself"
    bound = getattr(obj, name)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is obj and bound.__func__ is f
    assert f.__get__(None, K) is f
    assert f.__get__(obj, K).__self__ is obj
    assert bound.__name__ == name and bound.__qualname__ == f"IOpKline.{name}"

    class Other:
        pass

    Other.m = f
    other = Other()
    assert other.m.__self__ is other


@pytest.mark.parametrize("name", ASYNC_METHODS)
def test_async_methods_are_coroutine_functions(obj, name):
    for f in (getattr(K, name), getattr(obj, name)):
        assert inspect.iscoroutinefunction(f)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # asyncio.iscoroutinefunction is deprecated in 3.14
            assert asyncio.iscoroutinefunction(f)


def test_argmap_and_module_functions_are_not_coroutine_functions(obj):
    for f in [K.argmap, obj.argmap] + [getattr(kline, n) for n, _, _ in FUNCTIONS]:
        assert not inspect.iscoroutinefunction(f)
        assert not asyncio.iscoroutinefunction(f)


@pytest.mark.parametrize("name, line, params, is_async", METHODS, ids=[m[0] for m in METHODS])
def test_signature(obj, name, line, params, is_async):
    sig = inspect.signature(getattr(K, name))
    names = list(sig.parameters)
    expected = params + (["kwargs"] if name == "_yf_history" else [])
    assert names == expected
    for p in sig.parameters.values():
        assert p.default is inspect.Parameter.empty
        if p.name == "kwargs":
            assert p.kind is inspect.Parameter.VAR_KEYWORD
        else:
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    annotations, _ = METADATA[name]
    assert sig.return_annotation == annotations.get("return", inspect.Signature.empty)
    bound_sig = inspect.signature(getattr(obj, name))
    assert list(bound_sig.parameters) == expected[1:]


@pytest.mark.parametrize("name, line, params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_module_functions_are_builtins_that_do_not_bind(name, line, params):
    f = getattr(kline, name)
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__module__ == MOD
    assert f.__name__ == name
    assert f.__qualname__ == name

    class Holder:
        g = f

    assert Holder().g is f, "a built-in function does not bind as a method"


def test_argmap_returns_new_descriptors():
    from parvix.dispatch import DArg

    obj = K()
    first, second = K.argmap(obj), K.argmap(self=obj)
    assert first is not second
    for result in (first, second, obj.argmap()):
        assert type(result) is list and len(result) == 2
        assert all(type(d) is DArg for d in result)
        assert (result[0].name, result[1].name) == ("symbol", "*rest")
        assert result[0].convert == str.upper
        assert result[0].convert("aapl") == "AAPL"
        assert result[1].convert is None
    assert first[0] is not second[0] and first[1] is not second[1]


def test_argmap_calls_darg_with_upper_and_rest(monkeypatch):
    calls = []

    def fake_darg(*args, **kwargs):
        calls.append((args, kwargs))
        return len(calls)

    monkeypatch.setattr(kline, "DArg", fake_darg)
    assert K().argmap() == [1, 2]
    assert calls == [(("symbol",), {"convert": str.upper}), (("*rest",), {})]


# ------------------------------------------------ names looked up at each use


class FakeRe:
    def __init__(self):
        self.calls = []

    def match(self, pattern, s):
        self.calls.append((pattern, s))
        return object()


def test_rebinding_re_changes_is_date(monkeypatch):
    assert kline._is_date("nope") is False
    fake = FakeRe()
    monkeypatch.setattr(kline, "re", fake)
    assert kline._is_date("nope") is True
    assert fake.calls and fake.calls[0][1] == "nope"


def test_rebinding_period_map_changes_is_period(monkeypatch):
    assert kline._is_period("zz") is False
    monkeypatch.setattr(kline, "PERIOD_MAP", {"zz": "1 day"})
    assert kline._is_period("zz") is True
    assert kline._is_period("day") is False


def test_rebinding_math_changes_calc_duration(monkeypatch):
    fake = types.SimpleNamespace(ceil=lambda x: 99)
    monkeypatch.setattr(kline, "math", fake)
    assert kline._calc_duration(400) == "99 Y"
    assert kline._calc_duration(10) == "10 D"


def test_rebinding_kline_cache_class_and_slot(monkeypatch):
    class FakeCache:
        pass

    monkeypatch.setattr(kline, "KlineCache", FakeCache)
    made = kline._get_cache()
    assert type(made) is FakeCache and kline._kline_cache is made
    assert kline._get_cache() is made
    sentinel = object()
    monkeypatch.setattr(kline, "_kline_cache", sentinel)
    assert kline._get_cache() is sentinel


def test_rebinding_module_functions_changes_what_bodies_call(monkeypatch, logs, printed):
    durations = []

    def fake_duration(days):
        durations.append(days)
        return "7 W"

    cached = [{"date": "x"}]

    class FakeCache:
        def get(self, key):
            return None

        def try_larger_count(self, *args):
            return None

        def set(self, key, value):
            pass

    monkeypatch.setattr(kline, "_calc_duration", fake_duration)
    monkeypatch.setattr(kline, "_get_cache", lambda: FakeCache())
    ib = FakeIB(daily_bars(2))
    obj = make_command(ib=ib)
    result = asyncio.run(obj._kline(Stock("AAPL", "SMART", "USD"), ["day", "2"]))
    assert durations == [3]  # ceil(2 * 86400 * 1.4 / 86400)
    assert ib.calls[0][1]["durationStr"] == "7 W"
    assert result["count"] == 2

    class HitCache(FakeCache):
        def get(self, key):
            return cached

    monkeypatch.setattr(kline, "_get_cache", lambda: HitCache())
    result = asyncio.run(obj._kline(Stock("AAPL", "SMART", "USD"), ["day", "2"]))
    assert result["bars"] is cached and result["cached"] is True


def test_rebinding_future_and_copy_changes_the_contract_handling(monkeypatch, logs, printed):
    copies = []
    import copy as real_copy

    def fake_copy(x):
        copies.append(x)
        return real_copy.copy(x)

    monkeypatch.setattr(kline, "Future", Stock)
    monkeypatch.setattr(kline, "copy", types.SimpleNamespace(copy=fake_copy))
    ib = FakeIB(daily_bars(2))
    obj = make_command(rest=["day", "2"], ib=ib)
    result = asyncio.run(obj.run())
    assert result["source"] == "ibkr"
    assert len(copies) == 1
    sent = ib.calls[0][0][0]
    assert sent.secType == "CONTFUT" and sent is not copies[0]


@pytest.mark.parametrize(
    "name, call",
    [
        pytest.param("PERIOD_MAP", lambda: kline._is_period("day"), id="PERIOD_MAP"),
        pytest.param("re", lambda: kline._is_date("2024-01-01"), id="re"),
        pytest.param("datetime", lambda: kline._parse_date("today"), id="datetime"),
        pytest.param("math", lambda: kline._calc_duration(400), id="math"),
        pytest.param("_kline_cache", lambda: kline._get_cache(), id="_kline_cache"),
        pytest.param("KlineCache", lambda: kline._get_cache(), id="KlineCache"),
        pytest.param("DArg", lambda: K().argmap(), id="DArg"),
        pytest.param("_is_date", lambda: asyncio.run(make_command(state=FakeState(connected=False))
                                                      ._run_yfinance(["x"])), id="_is_date-in-mode-choice"),
    ],
)
def test_deleted_name_raises_name_error(monkeypatch, logs, name, call):
    monkeypatch.delattr(kline, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == f"name '{name}' is not defined"
    assert type(info.value) is NameError


def test_name_missing_from_module_is_found_among_builtins(monkeypatch):
    monkeypatch.delattr(kline, "PERIOD_MAP")
    monkeypatch.setattr(builtins, "PERIOD_MAP", {"qq": "1 day"}, raising=False)
    assert kline._is_period("qq") is True
    assert kline._is_period("day") is False


def test_deleted_future_is_a_name_error_inside_runs_guard(monkeypatch, logs, printed):
    monkeypatch.delattr(kline, "Future")
    fallbacks = []

    class K2(K):
        async def _run_yfinance(self, rest):
            fallbacks.append(rest)
            return {"fallback": True}

    obj = K2()
    obj.symbol, obj.rest, obj.state, obj.ib = "AAPL", ["day"], FakeState(), FakeIB(daily_bars(1))
    assert asyncio.run(obj.run()) == {"fallback": True}
    assert fallbacks == [["day"]]
    assert any("name 'Future' is not defined" in t for t in logs.texts("warning")), logs.lines


def test_shadowed_builtins_on_the_module_play_no_part(monkeypatch, logs, printed):
    def trap(*args, **kwargs):
        raise AssertionError("a module-level shadow of a built-in was used")

    for name in ("str", "int", "len", "isinstance", "dict", "list", "bool", "getattr", "print", "float",
                 "Exception", "StopIteration", "TypeError", "ValueError"):
        monkeypatch.setattr(kline, name, trap, raising=False)
    # argmap: the upper of the built-in str type itself.
    first = K().argmap()[0]
    assert first.convert == str.upper
    # conversions and the exact-type tests use the built-in types
    assert kline._calc_duration(365.9) == "365 D"
    with pytest.raises(TypeError):
        kline._is_date(None)
    # count words go through the built-in int; a broker path end to end
    ib = FakeIB(daily_bars(5))
    obj = make_command(rest=["day", "3"], ib=ib)
    result = asyncio.run(obj.run())
    assert result["count"] == 3 and result["source"] == "ibkr"
    # run's handler still catches a real Exception and falls back

    class K2(K):
        async def _run_yfinance(self, rest):
            return {"fallback": rest}

    obj = K2()
    obj.symbol, obj.rest, obj.ib = "AAPL", ["day"], FakeIB()
    obj.state = FakeState(resolve=RuntimeError("resolver down"))
    assert asyncio.run(obj.run()) == {"fallback": ["day"]}


# ---------------------------------------------------------- -> dict check


def _fallback_subclass(method, value):
    async def replacement(self, *args):
        return value

    return type("KP", (K,), {method: replacement})


def _no_gateway(cls, rest):
    obj = cls()
    obj.symbol, obj.rest, obj.state, obj.ib = "AAPL", rest, FakeState(connected=False), FakeIB()
    return obj


BAD_RETURNS = [
    pytest.param([], "list", id="list"),
    pytest.param(("a",), "tuple", id="tuple"),
    pytest.param("x", "str", id="str"),
    pytest.param(0, "int", id="int"),
    # The type name as the interpreter's messages give it (a C type keeps its module).
    pytest.param(collections.OrderedDict(), "collections.OrderedDict", id="OrderedDict"),
    pytest.param(collections.defaultdict(list), "collections.defaultdict", id="defaultdict"),
    pytest.param(MyDict(), "MyDict", id="dict-subclass"),
]


@pytest.mark.parametrize("value, type_name", BAD_RETURNS)
def test_run_refuses_a_non_dict_result(logs, value, type_name):
    obj = _no_gateway(_fallback_subclass("_run_yfinance", value), [])
    with pytest.raises(TypeError) as info:
        asyncio.run(obj.run())
    assert str(info.value) == f"Expected dict, got {type_name}"
    assert [e.name for e in ours(info.value)] == ["run"]


@pytest.mark.parametrize("value, type_name", BAD_RETURNS)
@pytest.mark.parametrize(
    "method, rest",
    [("_kline_yfinance", ["day"]), ("_history_yfinance", ["2024-01-02"]), ("_intraday_yfinance", ["intraday"])],
)
def test_run_yfinance_refuses_a_non_dict_result(logs, method, rest, value, type_name):
    obj = _no_gateway(_fallback_subclass(method, value), rest)
    with pytest.raises(TypeError) as info:
        asyncio.run(obj._run_yfinance(rest))
    assert str(info.value) == f"Expected dict, got {type_name}"
    assert [e.name for e in ours(info.value)] == ["_run_yfinance"]
    with pytest.raises(TypeError, match=f"^Expected dict, got {type_name}$"):
        asyncio.run(obj.run())


@pytest.mark.parametrize("value", [None, {}, {"a": 1}], ids=["None", "empty", "dict"])
def test_dict_or_none_passes_the_return_check(logs, value):
    obj = _no_gateway(_fallback_subclass("_kline_yfinance", value), ["day"])
    got = asyncio.run(obj._run_yfinance(["day"]))
    assert got is value
    assert asyncio.run(obj.run()) is value


def test_run_returns_the_very_dict(logs):
    answer = {"x": 1}
    obj = _no_gateway(_fallback_subclass("_run_yfinance", answer), [])
    assert asyncio.run(obj.run()) is answer
