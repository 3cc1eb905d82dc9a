"""Memory stays flat over many invocations of every mode's success and failure paths.

Each mode is checked on its own (so parallel test processes share the work):
each round runs every case of the mode once (those that build a frame every
8th round, as pandas takes milliseconds there): count, range and intraday
requests on the broker path and on the fallback, fresh, served from the cache, without data
and failing, plus the no-symbol, unresolved-symbol and failing-resolver
hand-overs. After a warm-up, the net traced allocation and the resident set
must not grow, no object handed to the command may keep a reference more, and
no command object or coroutine may survive.

KLINE_LEAK_ROUNDS sets the number of rounds (make leak runs 100,000+ invocations).
"""

from __future__ import annotations

import asyncio
import gc
import os
import sys
import time
import tracemalloc

import pandas as pd
import psutil
import pytest
from ib_async import Future, Stock

from conftest import daily_bars, kline, minute_bars, yahoo_frame

ROUNDS = int(os.environ.get("KLINE_LEAK_ROUNDS", "1100"))
HEAVY_EVERY = 8  # cases that build a frame (pandas: milliseconds each) run every 8th round
WARMUP = max(20, ROUNDS // 10)
TRACED_LIMIT = 256 * 1024  # bytes of net Python allocation allowed over the whole measured run
RSS_LIMIT = 8 * 1024 * 1024  # bytes of resident-set growth allowed over the whole measured run

pytestmark = [pytest.mark.leak, pytest.mark.timeout(max(120, ROUNDS))]


class Boom(Exception):
    pass


class QuietLogger:
    """Counts log calls; formats nothing."""

    def __init__(self):
        self.calls = 0

    def _log(self, fmt, *args):
        self.calls += 1

    info = warning = error = debug = _log


class QuietPrinter:
    def __init__(self):
        self.calls = 0

    def __call__(self, df, title):
        self.calls += 1


class State:
    """A resolver that answers at once and keeps nothing."""

    def __init__(self, connected, answer):
        self.connected = connected
        self.answer = answer

    async def positionalQuoteRepopulate(self, symbol):
        if self.answer is Boom:
            raise Boom("resolver down")  # a new exception each time: a re-raised one collects tracebacks
        return self.answer


class Broker:
    def __init__(self, answer):
        self.answer = answer

    async def reqHistoricalDataAsync(self, contract, **kwargs):
        if self.answer is Boom:
            raise Boom("gateway gone")
        return self.answer


class Ticker:
    answers = {}  # symbol -> a function making the frame, None, or Boom to raise

    def __init__(self, symbol):
        self.symbol = symbol

    def history(self, **kwargs):
        answer = Ticker.answers[self.symbol]
        if answer is Boom:
            raise Boom("yahoo down")
        # a new frame for every fetch, as Yahoo gives: views of one reused frame would
        # pile up in that frame's copy-on-write reference list and look like a leak
        return answer() if callable(answer) else answer


WORDS = {
    "count": ["day", "5"],
    "range": ["2025-01-02", "2025-01-09", "day"],
    "intraday": ["intraday"],
}
BAD_WORDS = {  # words whose fallback fails with an exception out of run()
    "range": ["2025-02-30", "2025-03-09"],
}


def key_of(mode, symbol):
    if mode == "count":
        return kline.KlineCache.count_key(symbol, "day", "none", 5)
    if mode == "range":
        return kline.KlineCache.range_key(symbol, "day", "none", "2025-01-02", "2025-01-09")
    return kline.KlineCache.intraday_key(symbol)


class Case:
    """One path of one mode: the objects it reuses, and what it is expected to end in."""

    def __init__(self, mode, path, case, contract, bars, frame):
        self.name = f"{mode}/{path}/{case}"
        self.mode = mode
        self.symbol = self.name.upper()
        self.words = list(BAD_WORDS.get(mode, WORDS[mode]) if case == "error" and path == "fallback"
                          else WORDS[mode])
        broker_answer = {"fresh": bars, "hit": bars, "no-data": [], "error": Boom}[case]
        if path == "broker":
            self.state = State(True, (self.symbol, contract))
        elif path == "unresolved":
            self.state = State(True, (None, None))
        elif path == "resolver-fails":
            self.state = State(True, Boom)
        else:
            self.state = State(False, None)
        self.ib = Broker(broker_answer if path == "broker" else bars)
        yahoo_answer = frame
        if case == "no-data":
            yahoo_answer = None if path == "fallback" else pd.DataFrame()
        if case == "error" and path == "fallback":
            def yahoo_answer(frame=frame):  # the normaliser fails: KeyError out of run()
                return frame().drop(columns=["Close"])
        Ticker.answers[self.symbol] = Boom if (case, path) == ("no-data", "fallback") and \
            mode == "intraday" else yahoo_answer
        self.fresh = case in ("fresh", "error") and not (path == "fallback" and case == "error")
        self.key = key_of(mode, self.symbol)
        self.raises = (path, case) == ("fallback", "error")
        self.heavy = self.fresh or (self.raises and mode != "range")
        self.keep = [self.state, self.ib, self.words, yahoo_answer, broker_answer]

    async def invoke(self, cache):
        if self.fresh:
            cache._entries.pop(self.key, None)
        command = kline.IOpKline()
        command.symbol = self.symbol
        command.rest = self.words
        command.state = self.state
        command.ib = self.ib
        try:
            result = await command.run()
        except (ValueError, KeyError):
            assert self.raises, self.name
            return "raised"
        assert not self.raises, self.name
        return "error" if "error" in result else "ok"


def make_cases():
    contract = Stock("AAPL", "SMART", "USD")
    future = Future("ES", "202512", "CME")
    cases = []
    for mode in ("count", "range", "intraday"):
        bars = minute_bars(5) if mode == "intraday" else daily_bars(5)
        freq = "1min" if mode == "intraday" else "1D"

        def frame(freq=freq):
            return yahoo_frame(5, freq=freq)

        for path in ("broker", "fallback"):
            for case in ("fresh", "hit", "no-data", "error"):
                cases.append(Case(mode, path, case, future if mode == "count" else contract, bars, frame))
        cases.append(Case(mode, "unresolved", "fresh", contract, bars, frame))
        cases.append(Case(mode, "resolver-fails", "fresh", contract, bars, frame))
    return cases, [contract, future]


def live(kind):
    return sum(1 for o in gc.get_objects() if type(o).__name__ in kind)


@pytest.mark.parametrize("mode", ["count", "range", "intraday"])
def test_memory_stays_flat_over_many_invocations(mode, monkeypatch, capsys):
    import yfinance

    monkeypatch.setattr(yfinance, "Ticker", Ticker)
    monkeypatch.setattr(kline, "logger", QuietLogger())
    monkeypatch.setattr(kline, "printFrame", QuietPrinter())
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    gc.collect()
    commands_before = live(("IOpKline",))  # what earlier tests of the session still hold
    coroutines_before = live(("cpp_coroutine", "cpp_coroutine_wrapper"))
    cases, contracts = make_cases()
    cases = [case for case in cases if case.mode == mode]
    no_symbol = kline.IOpKline()
    no_symbol.symbol, no_symbol.rest = "", ["day"]

    async def rounds(n, outcomes):
        cache = kline._get_cache()
        done = 0
        for r in range(n):
            for case in cases:
                if case.heavy and r % HEAVY_EVERY:
                    continue
                done += 1
                outcome = await case.invoke(cache)
                outcomes[(case.name, outcome)] = outcomes.get((case.name, outcome), 0) + 1
            assert (await no_symbol.run()) == {"error": "No symbol provided"}
        return done + n

    async def main():
        outcomes = {}
        # hits need their entries first
        cache = kline._get_cache()
        for case in cases:
            if case.name.endswith("/hit"):
                await case.invoke(cache)
                assert cache.get(case.key) is not None, case.name
        await rounds(WARMUP, outcomes)
        gc.collect()
        watched = [o for case in cases for o in case.keep] + contracts + [no_symbol]
        refs_before = [sys.getrefcount(o) for o in watched]
        rss_before = psutil.Process().memory_info().rss
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
        started = time.perf_counter()
        invocations = await rounds(ROUNDS, outcomes)
        elapsed = time.perf_counter() - started
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        rss_after = psutil.Process().memory_info().rss
        refs_after = [sys.getrefcount(o) for o in watched]
        return outcomes, invocations, elapsed, traced_before, traced_after, rss_before, rss_after, \
            refs_before, refs_after, watched

    (outcomes, invocations, elapsed, traced_before, traced_after, rss_before, rss_after,
     refs_before, refs_after, watched) = asyncio.run(main())
    gc.collect()
    traced = traced_after - traced_before
    rss = rss_after - rss_before
    with capsys.disabled():
        print(f"\nleak check ({mode}): {invocations} invocations of {len(cases) + 1} cases in {elapsed:.1f} s "
              f"(after {WARMUP} warm-up rounds)\n"
              f"  traced Python memory: {traced_before} -> {traced_after} bytes (net {traced:+d}, "
              f"{traced / invocations:+.2f} per invocation)\n"
              f"  resident set: {rss_before / 2**20:.1f} -> {rss_after / 2**20:.1f} MiB (net {rss / 2**10:+.0f} KiB, "
              f"{rss / invocations:+.2f} bytes per invocation)")

    # every case ended as intended
    expected = {"ok", "error", "raised"}
    assert {outcome for _, outcome in outcomes} <= expected
    for case in cases:
        counts = {o: n for (name, o), n in outcomes.items() if name == case.name}
        assert len(counts) == 1, (case.name, counts)
    leaked = [(type(o).__name__, before, after) for o, before, after in zip(watched, refs_before, refs_after)
              if after != before]
    assert leaked == [], "objects handed to the command gained references"
    assert live(("IOpKline",)) <= commands_before + 1  # + no_symbol, which is still referenced here
    assert live(("cpp_coroutine", "cpp_coroutine_wrapper")) <= coroutines_before
    assert traced < TRACED_LIMIT, f"net Python allocation grew by {traced} bytes"
    assert rss < RSS_LIMIT, f"resident set grew by {rss} bytes"
