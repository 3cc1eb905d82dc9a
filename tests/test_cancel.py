"""Cancelling run() at each point where it waits.

The cancellation leaves run() as CancelledError, whatever handler lies around
the wait; nothing is stored, the command object, its words and its contract
are released, and the next command on the same loop works as usual.
"""

from __future__ import annotations

import asyncio
import gc
import sys
import threading
import time
import weakref

import pytest
from ib_async import Stock

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, minute_bars, yahoo_frame

pytestmark = pytest.mark.timeout(60)

WORDS = {"count": ["day", "5"], "range": ["2025-01-02", "2025-01-09"], "intraday": ["intraday"]}


class Gate:
    """Where the waiting fakes stop: an asyncio.Event nobody sets, or a thread held until released."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.returned = threading.Event()
        self.calls = 0

    def hang(self, *args, **kwargs):
        """An awaitable that never finishes; no frame of it holds the arguments."""
        self.calls += 1
        self.entered.set()
        return asyncio.Event().wait()

    def block(self, symbol, kwargs):
        """A Yahoo history() that blocks its worker thread until released."""
        self.calls += 1
        self.entered.set()
        try:
            assert self.release.wait(20), "never released"
            return yahoo_frame(5)
        finally:
            self.returned.set()


async def until(flag, within=10.0):
    deadline = time.monotonic() + within
    while not flag.is_set():
        assert time.monotonic() < deadline, "the command never reached the point where it waits"
        await asyncio.sleep(0.001)


def live_coroutines():
    return [o for o in gc.get_objects() if type(o).__name__ in ("cpp_coroutine", "cpp_coroutine_wrapper")]


# (where it waits, mode): how the client is set up so that run() stops there.
POINTS = [
    ("resolver", "count"),
    ("broker", "count"),
    ("broker", "range"),
    ("broker", "intraday"),
    ("yahoo, no gateway", "count"),
    ("yahoo, no gateway", "range"),
    ("yahoo, no gateway", "intraday"),
    ("yahoo, unresolved symbol", "count"),
    ("yahoo, after a broker error", "range"),
    ("yahoo, after a broker no-data answer", "intraday"),
]


def command_waiting_at(point, mode, gate, yahoo):
    state = FakeState(connected=not point.endswith("no gateway"))
    ib = FakeIB(daily_bars(5))
    if point == "resolver":
        state.positionalQuoteRepopulate = gate.hang
    elif point == "broker":
        ib.reqHistoricalDataAsync = gate.hang
    else:
        yahoo.answer = gate.block
        if point.endswith("unresolved symbol"):
            state.resolve = (None, None)
        elif point.endswith("broker error"):
            ib.answer = ConnectionError("gateway gone")
        elif point.endswith("no-data answer"):
            ib.answer = []
    return make_command("AAPL", list(WORDS[mode]), state=state, ib=ib)


@pytest.mark.parametrize("point, mode", POINTS, ids=[f"{p}-{m}" for p, m in POINTS])
def test_cancel_while_waiting_leaves_nothing_behind(point, mode, yahoo, logs, printed):
    gate = Gate()
    gc.collect()
    before = len(live_coroutines())

    async def scenario():
        command = command_waiting_at(point, mode, gate, yahoo)
        contract_probe = Stock("AAPL", "SMART", "USD")
        command.state.resolve = command.state.resolve or ("AAPL", contract_probe)
        rest, state = command.rest, command.state
        rest_refs = sys.getrefcount(rest)
        probe_refs = sys.getrefcount(contract_probe)
        alive = weakref.ref(command)

        task = asyncio.ensure_future(command.run())
        await until(gate.entered)
        await asyncio.sleep(0)
        assert not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

        if point.startswith("yahoo"):
            gate.release.set()
            await until(gate.returned)
            for _ in range(20):  # let the dropped answer reach the loop
                await asyncio.sleep(0.001)
        assert gate.calls == 1, "the wait was entered again after the cancellation"
        cache = kline._kline_cache
        assert cache is None or cache._entries == {}, "a cancelled request stored bars"

        if point in ("resolver", "broker"):
            assert not [t for t in logs.texts("warning") if "IBKR failed" in t], \
                "the cancellation was handled as a failure"
        logs.records.clear()  # the recorder keeps the logged words alive
        del task, command
        gc.collect()
        assert alive() is None, "the cancelled command object is still referenced"
        assert sys.getrefcount(rest) == rest_refs - 1  # the command held the other one
        assert sys.getrefcount(contract_probe) == probe_refs

        # the next command on this loop works
        after = make_command("AAPL", ["day", "3"], ib=FakeIB(daily_bars(10)))
        result = await after.run()
        assert result["source"] == "ibkr" and result["count"] == 3
        fallback = make_command("MSFT", ["intraday"], state=FakeState(connected=False))
        yahoo.answer = yahoo_frame(4)
        assert (await fallback.run())["source"] == "yfinance"

    asyncio.run(scenario())
    gc.collect()
    assert len(live_coroutines()) <= before


def test_unresolved_symbol_fallback_cancelled_does_not_run_again(yahoo, logs, printed):
    """The fallback for an unresolved symbol runs inside the broker handler; a cancellation passes it."""
    gate = Gate()
    yahoo.answer = gate.block

    async def scenario():
        command = make_command("ZZZZ", ["day", "5"], state=FakeState(resolve=(None, None)))
        task = asyncio.ensure_future(command.run())
        await until(gate.entered)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gate.release.set()
        await until(gate.returned)
        await asyncio.sleep(0.01)

    asyncio.run(scenario())
    assert gate.calls == 1
    assert logs.texts("warning") == []
    assert [t for t in logs.texts("info") if "yfinance fallback" in t] == ["[ZZZZ] yfinance fallback: rest=['day', '5']"]


@pytest.mark.parametrize("ending", ["close", "throw", "drop"])
def test_suspended_run_closed_thrown_into_or_dropped(ending, yahoo, logs, printed):
    """Driven by hand: close(), throw() and the finaliser end the wait the way an async def does."""
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        entered = []

        class Awaitable:
            """A broker request that waits until it is closed or thrown into."""

            def __await__(self):
                entered.append(1)
                try:
                    while True:
                        yield "waiting"
                finally:
                    entered.append("left")

        ib = FakeIB()
        ib.reqHistoricalDataAsync = lambda *a, **k: Awaitable()
        command = make_command("AAPL", ["day", "3"], ib=ib)
        alive = weakref.ref(command)
        coro = command.run()
        coro_alive = weakref.ref(coro)
        # the resolver finishes at once; the broker request is where it stops
        assert coro.send(None) == "waiting"
        assert entered == [1]
        assert coro.send(None) == "waiting"
        if ending == "close":
            assert coro.close() is None
            with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
                coro.send(None)
        elif ending == "throw":
            with pytest.raises(asyncio.CancelledError):
                coro.throw(asyncio.CancelledError())
        del coro, command
        gc.collect()
        assert entered == [1, "left"], "the awaited broker request was not closed"
        assert alive() is None and coro_alive() is None
        assert unraisable == []
        assert kline._kline_cache is None or kline._kline_cache._entries == {}
    finally:
        sys.unraisablehook = old_hook
    # and the command still works
    assert asyncio.run(make_command("AAPL", ["day", "2"], ib=FakeIB(daily_bars(5))).run())["count"] == 2


def test_cancelled_fresh_fetch_is_retried_by_the_next_identical_request(yahoo, logs, printed):
    """The answer of a cancelled Yahoo fetch is dropped: the same request asks again and stores its own bars."""
    gate = Gate()
    yahoo.answer = gate.block

    async def scenario():
        first = make_command("AAPL", ["intraday"], state=FakeState(connected=False))
        task = asyncio.ensure_future(first.run())
        await until(gate.entered)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gate.release.set()
        await until(gate.returned)
        await asyncio.sleep(0.01)
        yahoo.answer = yahoo_frame(7)
        second = await make_command("AAPL", ["intraday"], state=FakeState(connected=False)).run()
        assert second["source"] == "yfinance" and len(second["bars"]) == 7
        third = await make_command("AAPL", ["intraday"], ib=FakeIB(minute_bars(2))).run()
        assert third["bars"] is second["bars"] and third["source"] == "ibkr"

    asyncio.run(scenario())
