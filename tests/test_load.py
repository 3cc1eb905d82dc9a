"""Many commands at once on one ib_async connection and one cache, with and without faults.

A client that scripts the command (a watch list, a screen) awaits hundreds of
`run()` calls together on one event loop. Here the real ib_async client talks
to the fake gateway on loopback; each command starts a moment after the one
before, as a script sends them, so that cache hits and fresh requests
interleave. Every bar of every result is checked against the bar that the gateway
gateway draws for its symbol, so a command served another symbol's or another
period's bars is caught.

KLINE_LOAD_COMMANDS sets the number of commands of the plain run (default 500,
over 50 symbols); the figures are printed (pytest -s).
"""

from __future__ import annotations

import asyncio
import datetime as dt
import gc
import os
import random
import threading
import time

import psutil
import pytest
from ib_async import IB

from conftest import kline, yahoo_frame
from fakegw import EXCHANGE_TZ, FakeGateway, bar_row, served
from test_end_to_end import command

ET = EXCHANGE_TZ
# Wednesday 4 June 2025, an hour into the session: today's curve has 61 bars.
NOW = dt.datetime(2025, 6, 4, 10, 30, tzinfo=ET)
COMMANDS = int(os.environ.get("KLINE_LOAD_COMMANDS", "500"))
SYMBOLS = [f"S{i:03d}" for i in range(max(50, COMMANDS // 10))]
# Seconds between the starts of two commands, as a script sends them. A fresh
# answer costs the loop 10-20 ms of pandas work in the command on this
# hardware, so starts much closer than that pile answers up on the loop.
START_GAP = float(os.environ.get("KLINE_LOAD_GAP", "0.02"))
LAG_LIMIT = 0.050
RSS_LIMIT = 12 * 1024 * 1024
DROP_AT = 100  # the fault run's gateway drops the connection at this request
BROKER_TIMEOUT = 60  # what the module asks of reqHistoricalDataAsync
# Under the sanitizer run freed memory is held in quarantine and every step is
# slower: there the memory and loop-step figures are printed, not checked.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# (words, bar size on the wire, bar spacing ("weekday" for daily dates), count if fixed)
SHAPES = [
    (["day", "20"], "1 day", "weekday", 20),
    (["day", "60"], "1 day", "weekday", 60),  # day 20 after day 60: cut from the larger entry
    (["week", "12"], "1 week", dt.timedelta(days=7), 12),
    (["5m", "12"], "5 mins", dt.timedelta(minutes=5), 12),
    (["2025-01-02", "2025-03-31", "day"], "1 day", "weekday", None),
    (["2025-05-19", "2025-05-30", "1h"], "1 hour", dt.timedelta(hours=1), None),
    (["intraday"], "1 min", dt.timedelta(minutes=1), 61),
    # spans that only the second batch of the fault run asks for
    (["2025-02-03", "2025-04-30", "day"], "1 day", "weekday", None),
    (["week", "30"], "1 week", dt.timedelta(days=7), 30),  # more than any entry holds
]
MIXED = 7  # the shapes of the mixed workloads: SHAPES[:MIXED]


def workload(n, symbols, seed):
    rnd = random.Random(seed)
    return [(rnd.choice(symbols), rnd.randrange(MIXED)) for _ in range(n)]


def cache_key(symbol, rest):
    cache = kline.KlineCache
    if rest == ["intraday"]:
        return cache.intraday_key(symbol)
    if kline._is_date(rest[0]):
        return cache.range_key(symbol, rest[2], "none", rest[0], rest[1])
    return cache.count_key(symbol, rest[0], "none", int(rest[1]))


class LagMeter:
    """How long the loop is kept from other work.

    ``step`` is the longest single callback the loop ran (a task's step from
    one await to the next), in CPU time of the loop's thread, so other
    processes on a busy machine do not inflate it: the time one command holds
    the loop. ``wall`` is how late a 5 ms timer ran at most: the steps queued
    ahead of it, which grows with the number of answers that arrive together.
    """

    def __init__(self):
        self.wall = 0.0
        self.step = 0.0
        self._open = False
        self._task = None
        self._run = None

    async def _tick(self):
        loop = asyncio.get_running_loop()
        while True:
            before = loop.time()
            await asyncio.sleep(0.005)
            self.wall = max(self.wall, loop.time() - before - 0.005)

    def __enter__(self):
        meter, run = self, asyncio.events.Handle._run

        def timed(handle):
            started = time.thread_time()
            try:
                return run(handle)
            finally:
                took = time.thread_time() - started
                mine = threading.get_ident() == meter._thread
                if meter._open and mine and took > meter.step:
                    meter.step = took

        self._run, self._open, self._thread = run, True, threading.get_ident()
        asyncio.events.Handle._run = timed
        self._task = asyncio.ensure_future(self._tick())
        return self

    def __exit__(self, *exc):
        # the step that leaves the block goes on with the caller's work: not counted
        self._open = False
        self._task.cancel()
        asyncio.events.Handle._run = self._run


async def connected(gw, client_id):
    ib = IB()
    await ib.connectAsync(gw.host, gw.port, clientId=client_id, timeout=5)
    return ib


async def run_all(ib, jobs, gap=START_GAP):
    """Start every (symbol, shape) as its own command, `gap` apart; await them together."""

    async def one(i, symbol, shape):
        await asyncio.sleep(i * gap)
        started = time.monotonic()
        result = await command(ib, symbol, list(SHAPES[shape][0])).run()
        return result, time.monotonic() - started

    return await asyncio.gather(*(one(i, s, k) for i, (s, k) in enumerate(jobs)))


def check_broker_bars(symbol, shape, bars):
    """Each bar is the gateway's bar of `symbol` and the shape's bar size at its time,
    spaced as the period says, and as many as asked."""
    words, bar_size, spacing, count = SHAPES[shape]
    assert bars, (symbol, words)
    if count is not None:
        assert len(bars) == count, (symbol, words)
    dates = [b["date"] for b in bars]
    for b in bars:
        t = b["date"] if spacing == "weekday" or spacing.days else b["date"].replace(tzinfo=ET)
        o, _, _, c, _, _, trades = bar_row(symbol, bar_size, t)
        assert (b["open"], b["close"], b["barCount"]) == (o, c, trades), (symbol, words, t)
    if spacing == "weekday":
        assert all(type(d) is dt.date and d.weekday() < 5 for d in dates)
        assert all(0 < (b - a).days <= 3 for a, b in zip(dates, dates[1:]))
    elif spacing.days:
        assert all(d.weekday() == 0 and (b - d) == spacing for d, b in zip(dates, dates[1:]))
    else:
        assert all(isinstance(d, dt.datetime) for d in dates)
        same_day = [(b - a) for a, b in zip(dates, dates[1:]) if a.date() == b.date()]
        assert same_day and all(step == spacing for step in same_day), (symbol, words)
    if kline._is_date(words[0]):
        start, end = (dt.date.fromisoformat(w) for w in words[:2])
        if spacing == "weekday":  # calendar days: the range asked, no more
            assert start <= dates[0] and dates[-1] <= end
        else:  # "N D" of intraday bars counts sessions: it may reach back before start
            assert dates[-1].date() <= end


def check_cache(jobs, results, cache):
    """Each key holds one of the lists its commands returned, equal to all of them.

    A key whose commands all returned one list holds that very list. Commands
    with one key that missed the cache while another was in flight each ask
    the broker and store their own list: the last store stands and the other
    results are equal lists. The number of such extra lists is returned.
    Nothing is stored under a key whose commands failed, and nothing under a
    key that no command asked for.
    """
    by_key = {}
    for (symbol, shape), (result, _) in zip(jobs, results):
        key = cache_key(symbol, SHAPES[shape][0])
        if "error" in result:
            assert cache.get(key) is None, key
        else:
            by_key.setdefault(key, []).append(result["bars"])
    assert set(cache._entries) == set(by_key)
    extra = 0
    for key, lists in by_key.items():
        stored = cache.get(key)
        assert any(bars is stored for bars in lists), key
        assert all(bars == stored for bars in lists), key
        extra += len({id(bars) for bars in lists}) - 1
    return extra


def rss():
    return psutil.Process().memory_info().rss


def report(label, n, seconds, lag, before, after, extra=""):
    print(f"\n[load] {label}: {n} commands in {seconds:.2f} s = {n / seconds:.0f} commands/s, "
          f"longest loop step {lag.step * 1000:.1f} ms, largest timer lag {lag.wall * 1000:.1f} ms, "
          f"RSS {before / 2**20:.1f} -> {after / 2**20:.1f} MiB{extra}")


def gateway(symbols):
    """The fake gateway on a thread of its own, as a gateway is another program."""
    return served(FakeGateway(symbols, bars=None, now=NOW))


class Titles:
    """Stands in for printFrame keeping the titles alone: 500 frames held would skew
    the memory figures."""

    def __init__(self):
        self.calls = []

    def __call__(self, df, title):
        self.calls.append(title)


@pytest.fixture
def printed(monkeypatch):
    rec = Titles()
    monkeypatch.setattr(kline, "printFrame", rec)
    return rec


@pytest.mark.timeout(240)
def test_many_commands_at_once(printed, yahoo, monkeypatch):
    jobs = workload(COMMANDS, SYMBOLS, seed=1)

    async def batch(gw, client_id):
        monkeypatch.setattr(kline, "_kline_cache", None)
        ib = await connected(gw, client_id)
        try:
            with LagMeter() as lag:
                started = time.monotonic()
                results = await asyncio.wait_for(run_all(ib, jobs), 120)
                elapsed = time.monotonic() - started
            return results, elapsed, lag
        finally:
            ib.disconnect()

    def verify(results):
        cache = kline._get_cache()
        extra = check_cache(jobs, results, cache)
        for (symbol, shape), (result, _) in zip(jobs, results):
            assert result["source"] == "ibkr" and result["symbol"] == symbol
            check_broker_bars(symbol, shape, result["bars"])
        return extra

    async def body(gw):
        gc.collect()
        start = rss()
        # warm-up, checked alike: imports, pools and arenas, the checks' own included
        verify((await batch(gw, 31))[0])
        monkeypatch.setattr(kline, "_kline_cache", None)
        printed.calls.clear()
        gc.collect()
        before = rss()
        sent = len(gw.requests)
        results, elapsed, lag = await batch(gw, 32)
        extra = verify(results)
        hits = sum(bool(r.get("cached")) for r, _ in results)
        fresh = len(gw.requests) - sent
        del results, gw.requests[:], gw.contract_requests[:]  # the test's own records
        monkeypatch.setattr(kline, "_kline_cache", None)
        printed.calls.clear()
        gc.collect()
        return elapsed, lag, start, before, rss(), hits, fresh, extra

    with gateway(SYMBOLS) as gw:
        elapsed, lag, start, before, after, hits, fresh, extra = asyncio.run(body(gw))

    report("plain", COMMANDS, elapsed, lag, before, after,
           f" ({start / 2**20:.1f} MiB before the warm-up), {hits} cache hits, {fresh} broker requests, {extra} lists replaced by a later"
           " store of the same key")
    assert yahoo.calls == []
    assert hits > COMMANDS // 10 and fresh > COMMANDS // 4  # hits and fresh requests interleaved
    if not SANITIZED:
        assert lag.step < LAG_LIMIT
        assert after - before < RSS_LIMIT


def yahoo_answer(symbol, kwargs):
    """The fake Ticker's frames: 12 one-minute rows for intraday, else 7 daily rows."""
    if kwargs.get("interval") == "1m":
        return yahoo_frame(12, start="2025-06-04 09:30", freq="1min")
    if "start" in kwargs:
        return yahoo_frame(7, start=str(kwargs["start"]), freq="D")
    return yahoo_frame(7, start="2025-05-26", freq="D")


YAHOO_OPENS = {10.0 + i for i in range(12)}


@pytest.mark.timeout(240)
def test_faults_in_flight(printed, yahoo, logs, monkeypatch):
    """No-data errors, held-back answers, a dropped connection, then silent symbols.

    First batch: some symbols answer no data, some answers are held back past
    later ones, and the connection drops at the 100th request, about halfway.
    Second batch, after a reconnect: requests new to the cache, answered by the
    broker, and symbols the gateway never answers, which the broker timeout ends.
    """
    yahoo.answer = yahoo_answer
    symbols = SYMBOLS[:50]
    nodata, delayed, silent = symbols[:5], symbols[5:15], symbols[45:]
    first = workload(300, symbols[:45], seed=2)
    second = [(s, MIXED + i % 2) for i, s in enumerate(symbols)]

    async def body(gw):
        for s in nodata:
            gw.set_mode("nodata", symbol=s)
        for i, s in enumerate(delayed):
            gw.set_delay(0.02 * (i + 1), symbol=s)
        ib = await connected(gw, 41)
        gw.drop_after(DROP_AT)
        gc.collect()
        before = rss()
        with LagMeter() as first_lag:
            started = time.monotonic()
            one = await asyncio.wait_for(run_all(ib, first), BROKER_TIMEOUT + 15)
            first_time = time.monotonic() - started
        cache = kline._get_cache()
        check_cache(first, one, cache)
        on_wire = len(gw.requests)

        for s in nodata:
            gw.set_mode("bars", symbol=s)
        for s in silent:
            gw.set_mode("silent", symbol=s)
        await ib.connectAsync(gw.host, gw.port, clientId=42, timeout=5)
        with LagMeter() as second_lag:
            started = time.monotonic()
            two = await asyncio.wait_for(run_all(ib, second), BROKER_TIMEOUT + 15)
            second_time = time.monotonic() - started
        ib.disconnect()
        check_cache(first + second, one + two, cache)
        del cache
        monkeypatch.setattr(kline, "_kline_cache", None)
        gc.collect()
        second_requests = gw.requests[on_wire:]
        del gw.requests[:], gw.contract_requests[:]  # the test's own records
        gc.collect()
        return (one, first_time, first_lag, on_wire, two, second_time, second_lag,
                second_requests, before, rss())

    with gateway(symbols) as gw:
        (one, first_time, first_lag, on_wire, two, second_time, second_lag, second_requests,
         before, after) = asyncio.run(body(gw))

    # the first batch: every command ends with the broker's bars or Yahoo's
    outcomes = {"ibkr": 0, "yfinance": 0}
    for (symbol, shape), (result, took) in zip(first, one):
        assert result["symbol"] == symbol
        assert took < BROKER_TIMEOUT
        # Keys carry no source: bars stored by either path answer the other, a
        # broker-path hit saying "ibkr", a fallback hit saying "cache" or nothing.
        if {b["open"] for b in result["bars"]} <= YAHOO_OPENS:
            assert result.get("source") in ("yfinance", "cache", "ibkr", None), result
            outcomes["yfinance"] += 1
        else:
            assert result.get("source") in ("ibkr", "cache", None), result
            assert symbol not in nodata, (symbol, result)
            check_broker_bars(symbol, shape, result["bars"])
            outcomes["ibkr"] += 1
    assert outcomes["ibkr"] > 50 and outcomes["yfinance"] > 50, outcomes
    assert on_wire == DROP_AT  # nothing went out after the drop
    warnings = logs.texts("warning")
    assert any(w.startswith("[S00") and "IBKR returned error (No data returned)" in w
               for w in warnings)
    assert any("IBKR failed (" in w for w in warnings)  # in flight when the line dropped
    texts = logs.texts()
    routes = {name: sum(marker in t for t in texts) for name, marker in (
        ("no data", "IBKR returned error"), ("failed in flight", "IBKR failed ("),
        ("not resolved", "Symbol not found"), ("no gateway", "No gateway, using"))}

    # the second batch: the broker again, except the silent symbols, which time out
    for (symbol, shape), (result, took) in zip(second, two):
        assert result["symbol"] == symbol
        if symbol in silent:
            assert result["source"] == "yfinance"
            assert BROKER_TIMEOUT - 1 <= took < BROKER_TIMEOUT + 10
        else:
            assert result["source"] == "ibkr" and "cached" not in result, (symbol, result)
            check_broker_bars(symbol, shape, result["bars"])
            assert took < 10
    assert {r["symbol"] for r in second_requests} == set(symbols)

    report("faults, first batch", len(first), first_time, first_lag, before, before,
           f", outcomes {outcomes}, fallback routes {routes}")
    report("faults, second batch", len(second), second_time, second_lag, before, after)
    if not SANITIZED:
        assert first_lag.step < LAG_LIMIT and second_lag.step < LAG_LIMIT
        assert after - before < RSS_LIMIT
