"""The coroutine objects of the nine async methods.

They must behave as CPython's native coroutines do: send / throw / close /
__await__, StopIteration values, delegation of throw() and close() to the
awaited object, the reuse error, the never-awaited warning, PEP 479, and
asyncio (await, asyncio.run, tasks, gather, cancellation). Driven with small
Python awaitables, by hand, and with real asyncio.
"""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import os
import time
import tracemalloc
import warnings

import pytest
from ib_async import Stock

from conftest import FakeIB, FakeState, daily_bars, kline, make_command

K = kline.IOpKline
CONTRACT = Stock("AAPL", "SMART", "USD")

# How to make each of the nine coroutines (nothing of the body runs).
MAKERS = {
    "run": lambda o: o.run(),
    "_kline": lambda o: o._kline(CONTRACT, ["day", "3"]),
    "_history": lambda o: o._history(CONTRACT, ["2024-01-01", "2024-02-01"]),
    "_intraday": lambda o: o._intraday(CONTRACT),
    "_yf_history": lambda o: o._yf_history(period="1d"),
    "_run_yfinance": lambda o: o._run_yfinance([]),
    "_kline_yfinance": lambda o: o._kline_yfinance([]),
    "_history_yfinance": lambda o: o._history_yfinance(["2024-01-01"]),
    "_intraday_yfinance": lambda o: o._intraday_yfinance(),
}
NAMES = list(MAKERS)


# ----------------------------------------------------------- awaitables


class Yield:
    """Yields `token` once to whoever drives it, returns what is sent back."""

    def __init__(self, token):
        self.token = token

    def __await__(self):
        got = yield self.token
        return got


class Iter:
    """An awaitable whose iterator records send/throw/close."""

    def __init__(self, token, on_throw="raise", throw_result=None):
        self.token = token
        self.on_throw = on_throw
        self.throw_result = throw_result
        self.events = []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.events.append(("send", value))
        if len(self.events) == 1:
            return self.token
        raise StopIteration(value)

    def throw(self, exc, *rest):
        exc = exc if isinstance(exc, BaseException) else exc()
        self.events.append(("throw", type(exc).__name__))
        if self.on_throw == "yield":
            return "again"
        if self.on_throw == "return":
            raise StopIteration(self.throw_result)
        raise exc

    def close(self):
        self.events.append(("close",))


class Resolver:
    """The client's state; positionalQuoteRepopulate awaits what the test gives."""

    def __init__(self, awaitable_factory, connected=True):
        self.connected = connected
        self.factory = awaitable_factory
        self.events = []

    async def positionalQuoteRepopulate(self, symbol):
        self.events.append(("start", symbol))
        try:
            answer = await self.factory()
        except BaseException as exc:
            self.events.append(("raised", type(exc).__name__))
            raise
        finally:
            self.events.append(("finally",))
        self.events.append(("answer",))
        return answer


class WaitingIB:
    """The broker client; reqHistoricalDataAsync awaits what the test gives."""

    def __init__(self, awaitable_factory):
        self.factory = awaitable_factory
        self.events = []

    async def reqHistoricalDataAsync(self, *args, **kwargs):
        self.events.append("start")
        try:
            return await self.factory()
        except BaseException as exc:
            self.events.append(type(exc).__name__)
            raise
        finally:
            self.events.append("finally")


class Fallback(K):
    """IOpKline whose fallback records instead of reaching Yahoo."""

    fallbacks: list

    async def _run_yfinance(self, rest):
        type(self).fallbacks.append(list(rest))
        return {"fallback": True}


@pytest.fixture
def fallback():
    Fallback.fallbacks = []
    return Fallback


def command(cls=K, rest=None, state=None, ib=None, symbol="AAPL"):
    obj = cls()
    obj.symbol = symbol
    obj.rest = ["day", "3"] if rest is None else rest
    obj.state = FakeState() if state is None else state
    obj.ib = FakeIB(daily_bars(5)) if ib is None else ib
    return obj


@pytest.fixture
def quiet(logs, printed):
    """Log lines and printed tables are recorded, not shown."""
    return logs, printed


@pytest.fixture
def warned():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def never_awaited(caught):
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)
            and "never awaited" in str(w.message)]


# --------------------------------------------------------- the object


@pytest.mark.parametrize("name", NAMES)
def test_names_and_types(name):
    c = MAKERS[name](make_command())
    try:
        assert c.__name__ == name
        assert c.__qualname__ == f"IOpKline.{name}"
        assert isinstance(c, collections.abc.Coroutine)
        assert isinstance(c, collections.abc.Awaitable)
        assert asyncio.iscoroutine(c)
        assert inspect.isawaitable(c)
        for attr in ("send", "throw", "close", "__await__"):
            assert callable(getattr(c, attr))
        it = c.__await__()
        assert iter(it) is it
        for attr in ("__next__", "send", "throw", "close"):
            assert callable(getattr(it, attr))
        assert f"IOpKline.{name}" in repr(c)
    finally:
        c.close()


def test_each_call_makes_a_new_coroutine():
    obj = make_command()
    a, b = obj.run(), obj.run()
    assert a is not b
    a.close()
    b.close()


# ------------------------------------------------------ driving by hand


def test_send_protocol_through_two_suspensions(quiet):
    state = Resolver(lambda: Yield("resolve"))
    ib = WaitingIB(lambda: Yield("bars"))
    obj = command(state=state, ib=ib)
    c = obj.run()
    assert c.send(None) == "resolve"
    assert state.events == [("start", "AAPL")]
    assert c.send(("AAPL", CONTRACT)) == "bars"
    with pytest.raises(StopIteration) as info:
        c.send(daily_bars(5))
    result = info.value.value
    assert type(result) is dict
    assert result["source"] == "ibkr" and result["count"] == 3
    assert ib.events == ["start", "finally"]
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        c.send(None)


@pytest.mark.parametrize("rest, method", [(["day", "3"], "_kline"), (["intraday"], "_intraday"),
                                          (["2024-01-01", "2024-02-01"], "_history")])
def test_await_chain_while_suspended_in_an_own_method(quiet, rest, method):
    """Suspended in the broker request, run() awaits the method's coroutine, which awaits the request."""
    token = Iter("bars")
    obj = command(rest=rest, ib=WaitingIB(lambda: token))
    c = obj.run()
    assert c.send(None) == "bars"
    inner = c.cr_await
    assert asyncio.iscoroutine(inner)
    assert (inner.__name__, inner.__qualname__) == (method, f"IOpKline.{method}")
    assert (c.cr_running, c.cr_suspended, inner.cr_running, inner.cr_suspended) == (False, True, False, True)
    request = inner.cr_await
    assert request.cr_code.co_name == "reqHistoricalDataAsync"
    assert request.cr_await is token
    # The whole chain finishes through the outer coroutine, and the method's coroutine is spent.
    with pytest.raises(StopIteration) as info:
        c.send(daily_bars(4))
    assert info.value.value["source"] == "ibkr"
    assert (inner.cr_suspended, inner.cr_await) == (False, None)
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        inner.send(None)


@pytest.mark.parametrize("how", ["throw", "close"])
def test_throw_and_close_reach_the_request_through_an_own_method(quiet, fallback, how):
    ib = WaitingIB(lambda: Yield("bars"))
    obj = command(fallback, ib=ib)
    c = obj.run()
    assert c.send(None) == "bars"
    inner = c.cr_await
    if how == "close":
        assert c.close() is None
        assert ib.events == ["start", "GeneratorExit", "finally"]
        assert fallback.fallbacks == []
    else:
        # The request's failure leaves _kline, and run() falls back.
        with pytest.raises(StopIteration) as info:
            c.throw(KeyError("boom"))
        assert info.value.value == {"fallback": True}
        assert ib.events == ["start", "KeyError", "finally"]
        assert fallback.fallbacks == [["day", "3"]]
    assert inner.cr_suspended is False and c.cr_suspended is False


def test_await_iterator_protocol(quiet):
    obj = command(state=Resolver(lambda: Yield("resolve")), ib=WaitingIB(lambda: Yield("bars")))
    c = obj.run()
    it = c.__await__()
    assert next(it) == "resolve"
    assert it.send(("AAPL", CONTRACT)) == "bars"
    with pytest.raises(StopIteration) as info:
        it.send(daily_bars(4))
    assert info.value.value["count"] == 3
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        next(c.__await__())


def test_stop_iteration_value_is_the_very_dict_even_a_tuple_shaped_one(quiet):
    """The return value rides in StopIteration.value unchanged (no tuple unpacking)."""
    answer = {"a": (1, 2)}

    class K2(K):
        async def _run_yfinance(self, rest):
            return answer

    obj = command(K2, state=FakeState(connected=False), rest=[])
    c = obj.run()
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value is answer
    assert info.value.args == (answer,)
    assert type(info.value) is StopIteration


@pytest.mark.parametrize("answer", [{"a": 1}, None], ids=["value", "none"])
def test_stop_iteration_chains_the_handled_exception_as_a_native_coroutine_does(quiet, answer):
    class K2(K):
        async def _run_yfinance(self, rest):
            return answer

    async def native():
        return answer

    def ending(coro):
        try:
            raise KeyError("handled")
        except KeyError:
            with pytest.raises(StopIteration) as info:
                coro.send(None)
        return info.value

    ours = ending(command(K2, state=FakeState(connected=False), rest=[]).run())
    theirs = ending(native())
    assert (type(ours.__context__), ours.__cause__, ours.args) == (type(theirs.__context__), theirs.__cause__, theirs.args)
    assert isinstance(ours.__context__, KeyError)


def test_none_result_gives_a_bare_stop_iteration(quiet):
    class K2(K):
        async def _run_yfinance(self, rest):
            return None

    obj = command(K2, state=FakeState(connected=False), rest=[])
    with pytest.raises(StopIteration) as info:
        obj.run().send(None)
    assert info.value.value is None


def test_send_non_none_before_start_is_refused(warned):
    obj = make_command()
    c = obj.run()
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        c.send(1)
    assert obj.state.asked == [], "the body did not start"
    c.close()
    gc.collect()
    assert never_awaited(warned) == []


def test_finished_coroutine_refuses_send_and_throw_and_allows_close(quiet):
    obj = command()
    c = obj.run()
    with pytest.raises(StopIteration):
        c.send(None)  # every awaited object finishes at once
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        c.send(None)
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        c.throw(ValueError("late"))
    assert c.close() is None
    assert c.close() is None


def test_failed_coroutine_is_finished_too(quiet):
    obj = command(state=object())  # no `connected`: AttributeError out of run
    c = obj.run()
    with pytest.raises(AttributeError):
        c.send(None)
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        c.send(None)


# ------------------------------------------------------------- throw()


def test_throw_goes_to_the_awaited_object_which_may_handle_it(quiet):
    """The resolver catches the thrown error and answers: run() goes on."""

    class Handling:
        def __init__(self):
            self.caught = []

        async def positionalQuoteRepopulate(self, symbol):
            try:
                await Yield("resolve")
            except LookupError as exc:
                self.caught.append(str(exc))
                return symbol, CONTRACT
            raise AssertionError("not reached")

    state = Handling()
    state.connected = True
    obj = command(state=state)
    c = obj.run()
    assert c.send(None) == "resolve"
    with pytest.raises(StopIteration) as info:
        c.throw(LookupError("thrown in"))
    assert state.caught == ["thrown in"]
    assert info.value.value["source"] == "ibkr"


def test_throw_that_the_delegate_answers_with_a_yield_keeps_the_coroutine_suspended(quiet):
    it = Iter("first", on_throw="yield")
    obj = command(state=Resolver(lambda: it))
    c = obj.run()
    assert c.send(None) == "first"
    assert c.throw(ValueError("x")) == "again"
    assert it.events == [("send", None), ("throw", "ValueError")]
    # still suspended in the same delegate: the next send goes there
    with pytest.raises(StopIteration):
        c.send(("AAPL", CONTRACT))
    assert it.events[-1] == ("send", ("AAPL", CONTRACT))


def test_throw_whose_delegate_returns_gives_the_awaited_value(quiet):
    """The delegate's throw() ends with StopIteration(v): v is the value of the await."""
    it = Iter("first", on_throw="return", throw_result=("MSFT", CONTRACT))
    state = types_namespace(connected=True, positionalQuoteRepopulate=lambda symbol: it)
    obj = command(state=state)
    c = obj.run()
    assert c.send(None) == "first"
    with pytest.raises(StopIteration) as info:
        c.throw(KeyError("k"))
    assert info.value.value["symbol"] == "MSFT"
    assert info.value.value["source"] == "ibkr"
    assert it.events == [("send", None), ("throw", "KeyError")]


def types_namespace(**kw):
    import types

    return types.SimpleNamespace(**kw)


def test_future_is_yielded_out_and_throw_reaches_its_awaiter_first(quiet):
    """The body waits on a Future: the very future goes out to the driver, and a thrown
    CancelledError reaches the resolver coroutine awaiting it before run() sees it."""
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        state = Resolver(lambda: fut)
        c = command(state=state).run()
        assert c.send(None) is fut
        with pytest.raises(asyncio.CancelledError, match="from the driver"):
            c.throw(asyncio.CancelledError("from the driver"))
        assert state.events == [("start", "AAPL"), ("raised", "CancelledError"), ("finally",)]
        # A second run: the future completes and the value flows back through both awaits.
        fut2 = loop.create_future()
        c2 = command(state=Resolver(lambda: fut2)).run()
        assert c2.send(None) is fut2
        fut2.set_result(("IBM", CONTRACT))
        with pytest.raises(StopIteration) as info:
            c2.send(None)
        assert info.value.value["symbol"] == "IBM"
    finally:
        loop.close()


def test_exception_thrown_through_the_delegate_reaches_the_body(fallback, quiet):
    """The resolver lets it pass; run() catches Exception and falls back."""
    logs, _ = quiet
    state = Resolver(lambda: Yield("resolve"))
    obj = command(fallback, state=state)
    c = obj.run()
    c.send(None)
    with pytest.raises(StopIteration) as info:
        c.throw(ConnectionError("gateway dropped"))
    assert info.value.value == {"fallback": True}
    assert fallback.fallbacks == [["day", "3"]]
    assert ("raised", "ConnectionError") in state.events
    assert any("gateway dropped" in t for t in logs.texts("warning"))


@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_thrown_in_are_never_caught_by_run(fallback, quiet, exc_type):
    state = Resolver(lambda: Yield("resolve"))
    obj = command(fallback, state=state)
    c = obj.run()
    c.send(None)
    with pytest.raises(exc_type):
        c.throw(exc_type())
    assert fallback.fallbacks == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_throw_into_an_unstarted_coroutine_raises_without_running_the_body(warned):
    obj = make_command()
    c = obj.run()
    with pytest.raises(ValueError, match="early"):
        c.throw(ValueError("early"))
    assert obj.state.asked == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)
    del c
    gc.collect()
    assert never_awaited(warned) == []


@pytest.mark.parametrize(
    "args, error",
    [
        pytest.param((1,), TypeError, id="not-an-exception"),
        pytest.param((ValueError(), ValueError()), TypeError, id="instance-with-value"),
        pytest.param((ValueError, None, 5), TypeError, id="bad-traceback"),
    ],
)
def test_throw_argument_errors(warned, args, error):
    obj = command(state=Resolver(lambda: Yield("resolve")))
    c = obj.run()
    c.send(None)
    with pytest.raises(error):
        c.throw(*args)
    c.close()


def test_throw_with_class_and_value(quiet, warned):
    state = Resolver(lambda: Yield("resolve"))
    obj = command(state=state)
    c = obj.run()
    c.send(None)
    with pytest.raises(KeyboardInterrupt, match="typed"):
        c.throw(KeyboardInterrupt, KeyboardInterrupt("typed"))


def test_throw_through_a_python_coroutine_awaiting_ours(fallback, quiet):
    """`await ourcoro` in an async def: throw() reaches ours through the __await__ iterator."""
    state = Resolver(lambda: Yield("resolve"))
    obj = command(fallback, state=state)

    async def outer():
        return await obj.run()

    o = outer()
    assert o.send(None) == "resolve"
    with pytest.raises(StopIteration) as info:
        o.throw(OSError("through the wrapper"))
    assert info.value.value == {"fallback": True}
    assert ("raised", "OSError") in state.events


# ------------------------------------------------------------- close()


def test_close_of_a_suspended_coroutine_closes_the_awaited_object(quiet, warned):
    it = Iter("first")
    state = Resolver(lambda: it)
    obj = command(state=state)
    c = obj.run()
    assert c.send(None) == "first"
    assert c.close() is None
    # GeneratorExit reached the resolver coroutine, which closed our iterator.
    assert ("raised", "GeneratorExit") in state.events and ("finally",) in state.events
    assert ("close",) in it.events
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)
    gc.collect()
    assert never_awaited(warned) == []


def test_close_of_a_suspended_coroutine_awaiting_a_plain_iterator_calls_its_close(quiet):
    it = Iter("first")
    obj = command(state=types_namespace(connected=True, positionalQuoteRepopulate=lambda s: it))
    c = obj.run()
    assert c.send(None) == "first"
    c.close()
    assert it.events == [("send", None), ("close",)]


def test_close_of_an_unstarted_coroutine_gives_no_warning(warned):
    obj = make_command()
    c = obj.run()
    assert c.close() is None
    assert obj.state.asked == []
    del c
    gc.collect()
    assert never_awaited(warned) == []
    assert [w for w in warned if issubclass(w.category, RuntimeWarning)] == []


def test_dropping_a_suspended_coroutine_closes_it_without_warning(quiet, warned):
    state = Resolver(lambda: Yield("resolve"))
    obj = command(state=state)
    c = obj.run()
    c.send(None)
    del c
    gc.collect()
    assert ("raised", "GeneratorExit") in state.events
    assert never_awaited(warned) == []


class CloseFailure(BaseException):
    """Not an Exception: run's guard lets it out."""


class Stubborn:
    """An awaited iterator whose close() fails."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "x"

    def send(self, value):
        return "x"

    def close(self):
        raise CloseFailure("close failed")


def test_close_propagates_the_failure_of_the_delegates_close(quiet):
    obj = command(state=types_namespace(connected=True, positionalQuoteRepopulate=lambda s: Stubborn()))
    c = obj.run()
    assert c.send(None) == "x"
    with pytest.raises(CloseFailure, match="close failed"):
        c.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_finalizer_failure_is_unraisable_and_the_current_exception_survives(quiet, monkeypatch):
    import sys

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    obj = command(state=types_namespace(connected=True, positionalQuoteRepopulate=lambda s: Stubborn()))
    c = obj.run()
    c.send(None)
    try:
        raise KeyError("current")
    except KeyError:
        del c  # the finalizer closes the suspended coroutine while KeyError is being handled
        gc.collect()
        assert isinstance(sys.exception(), KeyError)
        assert str(sys.exception()) == "'current'"
    assert seen == [(CloseFailure, "close failed")]


# --------------------------------------------- never awaited, and reuse


@pytest.mark.parametrize("name", NAMES)
def test_never_awaited_warning(warned, name):
    c = MAKERS[name](make_command())
    del c
    gc.collect()
    assert never_awaited(warned) == [f"coroutine 'IOpKline.{name}' was never awaited"]
    (w,) = [w for w in warned if "never awaited" in str(w.message)]
    assert w.category is RuntimeWarning


def test_coroutine_objects_made_after_finished_and_collected_ones_still_warn(warned, quiet):
    """Objects of spent coroutines may serve again; each new coroutine still gets its own finaliser."""
    obj = make_command()
    for _ in range(6):
        obj.run()  # dropped at once: never awaited
        asyncio.run(obj.run())  # finished
        garbage = [obj.run()]
        garbage.append(garbage)  # never awaited, released by the collector
        asyncio.run(garbage[0])
        del garbage
        gc.collect()
    assert never_awaited(warned) == ["coroutine 'IOpKline.run' was never awaited"] * 6


def test_never_awaited_warning_for_run_text(warned):
    make_command().run()
    gc.collect()
    assert never_awaited(warned) == ["coroutine 'IOpKline.run' was never awaited"]


def test_awaited_coroutines_give_no_warning(quiet, warned):
    obj = command()
    asyncio.run(obj.run())
    gc.collect()
    assert never_awaited(warned) == []


def test_reuse_after_await_in_async_def(quiet):
    obj = command()

    async def main():
        c = obj.run()
        first = await c
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await c
        return first

    assert asyncio.run(main())["source"] == "ibkr"


def _two_awaiters():
    """A task awaits run(); while it is suspended, main awaits the same coroutine."""
    state = Resolver(lambda: asyncio.sleep(0.01, result=("AAPL", CONTRACT)))
    obj = command(state=state)

    async def main():
        c = obj.run()
        t1 = asyncio.ensure_future(c)
        await asyncio.sleep(0)
        try:
            await c
            second = None
        except RuntimeError as exc:
            second = str(exc)
        return await t1, second

    return asyncio.run(main())


def test_awaiting_the_same_coroutine_from_two_tasks(quiet):
    first, second = _two_awaiters()
    assert first["source"] == "ibkr"
    assert second is not None, "the second awaiter must get a RuntimeError"


def test_awaiting_a_suspended_coroutine_again_is_refused_like_cpython(quiet):
    _, second = _two_awaiters()
    assert second == "coroutine is being awaited already"


def test_a_body_awaiting_a_coroutine_suspended_elsewhere_is_refused(fallback, quiet):
    """co_await inside a body refuses, as `await` does, a coroutine another driver is suspended in."""
    logs, _ = quiet
    shared = command(state=Resolver(lambda: Yield("elsewhere"))).run()
    assert shared.send(None) == "elsewhere"

    class Borrowing(fallback):
        def _intraday(self, contract):
            return shared

    obj = command(Borrowing, rest=["intraday"])
    result = asyncio.run(obj.run())
    assert result == {"fallback": True}  # run's guard caught the RuntimeError
    assert any("coroutine is being awaited already" in t for t in logs.texts("warning")), logs.lines
    # the shared coroutine was not disturbed: it still runs to its end
    with pytest.raises(StopIteration) as info:
        shared.send(("AAPL", CONTRACT))
    assert info.value.value["source"] == "ibkr"


# ------------------------------------------------------ StopIteration


def test_stop_iteration_in_a_body_becomes_runtime_error(monkeypatch, printed):
    class StopLogger:
        def __getattr__(self, level):
            def log(*args):
                raise StopIteration("leaked")

            return log

    monkeypatch.setattr(kline, "logger", StopLogger())
    obj = command(symbol="")  # run logs "No symbol provided" first
    c = obj.run()
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        c.send(None)
    assert isinstance(info.value.__cause__, StopIteration)
    assert info.value.__cause__.args == ("leaked",)
    # the same in asyncio
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$"):
        asyncio.run(command(symbol="").run())


def test_stop_iteration_from_a_nested_body_reaches_run_as_runtime_error(printed, logs, fallback):
    """_kline's StopIteration becomes RuntimeError there; run's guard (an Exception handler) falls back."""
    printed.fail = StopIteration("from printFrame")
    obj = command(fallback)
    result = asyncio.run(obj.run())
    assert result == {"fallback": True}
    assert any("coroutine raised StopIteration" in t for t in logs.texts("warning")), logs.lines


# ------------------------------------------------ awaitables done at once


def test_done_future_does_not_round_trip_the_loop(quiet):
    loop = asyncio.new_event_loop()
    try:
        answer = loop.create_future()
        answer.set_result(("AAPL", CONTRACT))
        bars = loop.create_future()
        bars.set_result(daily_bars(4))
        state = types_namespace(connected=True, positionalQuoteRepopulate=lambda s: answer)
        ib = types_namespace(reqHistoricalDataAsync=lambda *a, **k: bars)
        c = command(state=state, ib=ib).run()
        with pytest.raises(StopIteration) as info:
            c.send(None)  # nothing is yielded: both futures are done
        assert info.value.value["count"] == 3
    finally:
        loop.close()


def test_never_suspending_coroutines_do_not_yield(quiet):
    obj = command()  # FakeState and FakeIB are async defs that never suspend
    c = obj.run()
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value["source"] == "ibkr"


def _loop_steps(make_coro):
    """How many callbacks the loop schedules to run one task over `make_coro(done_future)`."""
    steps = []

    async def main():
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        done.set_result(("AAPL", CONTRACT))
        coro = make_coro(done)
        orig = loop.call_soon

        def counting(cb, *args, **kw):
            steps.append(cb)
            return orig(cb, *args, **kw)

        loop.call_soon = counting
        try:
            result = await asyncio.ensure_future(coro)
        finally:
            loop.call_soon = orig
        return result

    return asyncio.run(main()), len(steps)


def test_done_future_in_a_running_loop_costs_no_extra_iteration(quiet):
    async def native(done):
        return await done

    _, reference = _loop_steps(native)  # a native coroutine awaiting a done future
    result, ours = _loop_steps(
        lambda done: command(state=types_namespace(connected=True, positionalQuoteRepopulate=lambda s: done)).run())
    assert result["source"] == "ibkr"
    assert ours == reference, (ours, reference)


# ---------------------------------------------------------- asyncio


def test_await_in_async_def_and_asyncio_run(quiet):
    obj = command()

    async def main():
        return await obj.run()

    assert asyncio.run(main())["source"] == "ibkr"
    obj2 = command()
    result = asyncio.run(obj2.run())
    assert result["source"] == "ibkr" and result["count"] == 3


def test_tasks_and_gather_with_real_futures(quiet):
    async def main():
        loop = asyncio.get_running_loop()
        objs = []
        for i in range(5):
            def later(i=i):
                f = loop.create_future()
                loop.call_later(0.001 * (5 - i), f.set_result, daily_bars(3 + i))
                return f

            objs.append(command(ib=WaitingIB(later), rest=["day", str(2 + i)],
                                state=Resolver(lambda i=i: asyncio.sleep(0.001, (f"S{i}", CONTRACT)))))
        tasks = [asyncio.create_task(o.run()) for o in objs[:2]]
        gathered = await asyncio.gather(*(o.run() for o in objs[2:]))
        return [await t for t in tasks] + list(gathered)

    results = asyncio.run(main())
    assert [r["symbol"] for r in results] == ["S0", "S1", "S2", "S3", "S4"]
    assert [r["count"] for r in results] == [2, 3, 4, 5, 6]
    assert all(r["source"] == "ibkr" for r in results)


def test_task_name_and_wait_for(quiet):
    async def main():
        t = asyncio.create_task(command().run(), name="kline-task")
        assert t.get_name() == "kline-task"
        assert t.get_coro().__qualname__ == "IOpKline.run"
        return await asyncio.wait_for(t, 5)

    assert asyncio.run(main())["source"] == "ibkr"


@pytest.mark.parametrize("where", ["resolver", "broker"])
def test_cancelling_a_suspended_task_lets_cancelled_error_out_of_run(fallback, quiet, where):
    events = []

    async def main():
        loop = asyncio.get_running_loop()
        gate = loop.create_future()  # never completed
        if where == "resolver":
            state = Resolver(lambda: gate)
            ib = FakeIB(daily_bars(3))
            watched = state.events
        else:
            state = FakeState()
            ib = WaitingIB(lambda: gate)
            watched = ib.events
        obj = command(fallback, state=state, ib=ib)
        task = asyncio.create_task(obj.run())
        for _ in range(5):
            await asyncio.sleep(0)
        assert not task.done()
        task.cancel("stop it")
        with pytest.raises(asyncio.CancelledError):
            await task
        events.extend(watched)
        return task, gate

    task, gate = asyncio.run(main())
    assert task.cancelled()
    assert gate.cancelled(), "the awaited future was cancelled first"
    assert fallback.fallbacks == [], "CancelledError is never caught by run's `except Exception`"
    if where == "resolver":
        assert ("raised", "CancelledError") in events
    else:
        assert "CancelledError" in events


def test_cancel_with_wait_for_timeout(fallback, quiet):
    async def main():
        gate = asyncio.get_running_loop().create_future()
        obj = command(fallback, state=Resolver(lambda: gate))
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(obj.run(), 0.01)
        return gate

    gate = asyncio.run(main())
    assert gate.cancelled()
    assert fallback.fallbacks == []


def test_cancelled_error_from_awaited_object_when_the_resolver_swallows_it(fallback, quiet):
    """A resolver that turns the cancellation into an answer lets run() go on (as a Python coroutine would)."""

    class Swallow:
        connected = True

        async def positionalQuoteRepopulate(self, symbol):
            try:
                await asyncio.get_running_loop().create_future()
            except asyncio.CancelledError:
                return symbol, CONTRACT

    async def main():
        task = asyncio.create_task(command(fallback, state=Swallow()).run())
        await asyncio.sleep(0)
        task.cancel()
        return await task

    result = asyncio.run(main())
    assert result["source"] == "ibkr"


# ------------------------------------------------------------ memory


def _rss():
    psutil = pytest.importorskip("psutil")
    return psutil.Process(os.getpid()).memory_info().rss


class NullLogger:
    def __getattr__(self, level):
        return lambda *args: None


@pytest.mark.leak
def test_many_coroutines_do_not_grow_the_process(monkeypatch, capsys):
    """30,000 run() coroutines (finished, failed, cancelled) leave RSS and the Python heap flat."""
    pytest.importorskip("psutil")
    monkeypatch.setattr(kline, "logger", NullLogger())
    monkeypatch.setattr(kline, "printFrame", lambda df, title: None)
    cache = kline._get_cache()
    key = kline.KlineCache.count_key("AAPL", "day", "none", 3)
    cache.set(key, [{"bar": 1}, {"bar": 2}, {"bar": 3}])

    class Failing:
        @property
        def connected(self):
            raise LookupError("no state")

    async def resolve_now(symbol):
        await asyncio.sleep(0)
        return symbol, CONTRACT

    async def batch(n):
        loop = asyncio.get_running_loop()
        done = failed = cancelled = 0
        for _ in range(n):
            # finished: resolver suspends once, _kline answers from the cache
            obj = make_command(rest=["day", "3"],
                               state=types_namespace(connected=True, positionalQuoteRepopulate=resolve_now))
            r = await obj.run()
            assert r["cached"] is True
            done += 1
            # failed: run() raises out of its unguarded part
            obj = make_command(state=Failing())
            try:
                await obj.run()
            except LookupError:
                failed += 1
            # cancelled: suspended on a future that never completes
            gate = loop.create_future()
            obj = make_command(state=types_namespace(connected=True, positionalQuoteRepopulate=lambda s, g=gate: g))
            task = loop.create_task(obj.run())
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                cancelled += 1
        return done, failed, cancelled

    asyncio.run(batch(1000))  # warm-up: caches, interned names, allocator pools
    gc.collect()
    rss_before = _rss()
    tracemalloc.start()
    heap_before, _ = tracemalloc.get_traced_memory()
    t0 = time.perf_counter()
    per_kind = 10000  # 3 x 10,000 = 30,000 run() coroutines, plus the nested ones
    counts = asyncio.run(batch(per_kind))
    elapsed = time.perf_counter() - t0
    gc.collect()
    heap_after, heap_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss_after = _rss()
    assert counts == (per_kind, per_kind, per_kind)
    rss_growth = rss_after - rss_before
    heap_growth = heap_after - heap_before
    with capsys.disabled():
        print(
            f"\n[memory] {sum(counts)} run() coroutines (finished/failed/cancelled = {counts}) in {elapsed:.1f}s: "
            f"RSS {rss_before / 2**20:.1f} -> {rss_after / 2**20:.1f} MiB (growth {rss_growth / 2**20:+.2f} MiB); "
            f"tracemalloc net {heap_growth / 2**10:+.1f} KiB, peak {heap_peak / 2**10:.0f} KiB"
        )
    assert rss_growth < 5 * 2**20
    assert heap_growth < 1 * 2**20
