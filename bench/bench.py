"""How fast the kline command is, beside the same command as plain Python and the floor its work allows.

    .venv/bin/python bench/bench.py [--quick] [--rows KEY,...] [--clock cpu|wall]      (make bench)

Every row is timed three ways in one process, on the same fakes and the same
bar cache, in alternating rounds (the order of the three rotates each round),
and the medians over the rounds are reported. A sample is CPU time by default (of the timing thread for a
hit, of the process for a fresh row), so that the time this shared machine gives to other work between two
instructions of ours is not counted; --clock wall measures elapsed time:

* module: `run()` of the compiled `korvantis.cmds.quotes.kline`;
* twin: `run()` of `bench/twin.py`, the same statements as plain Python;
* floor: a plain coroutine written for that row that makes only the calls
  into the client, the cache, `re` and the logger that the row needs (the
  resolver await, the symbol write-back, the futures test, the date test's
  `re.match` where the path makes it, the cache key and look-up, the log
  lines, the result dictionary, and on fresh rows the broker or Yahoo request
  and the pandas calls), with the words already read.

The own-cost ratio is (module - floor) / (twin - floor): the share of the
interpreter's own work that the module still spends. Targets: every cache-hit
row at most 0.7; every fresh row module at most 1.02 x twin. Both are judged
on differences and quotients taken within each round (module, twin and floor
of one round run back to back, so the shared machine's drift cancels): the hit
ratio as median(module - floor) / median(twin - floor), the fresh figure as the
median of module / twin. The ratio of the three medians is printed beside it,
and a 90% interval of the judged figure from resampling the rounds. Before a row is
timed, module, twin and floor run it once under a recording logger and
printer: results (keys in order, types, values), log calls and printed titles
must be equal, or the benchmark stops.

Rows (symbol AAPL, a resolver that answers at once, a silent logger and
printFrame patched into module and twin alike):

* broker cache hits: `day 100`; `day adj` (the count word is no integer);
  `2025-01-01 2025-06-01 day`; `intraday`; `day 50` answered from the stored
  100 (the exact entry is dropped before every call, in all three);
* fallback cache hits, no gateway: `day 100`, `2025-01-01 2025-06-01 day`,
  `intraday`;
* fresh `1m 1000` and `1m 10000`: from a fake broker answering ib_async bars,
  and with no gateway from a fake `yfinance.Ticker` answering a Yahoo-shaped
  frame in-process (the fetch still goes through `asyncio.to_thread`). The
  entry is dropped and garbage collected before every call, untimed.

Also, as before: the event loop's largest lag while a Yahoo Finance fetch
blocks its worker thread for one second, and the resident set over 100,000
cache-hit invocations; each is printed beside the figure measured on the
module before this benchmark (the reference). Targets as before: a largest lag
under 2 ms, or under twice the machine's own jitter in the same run (an idle
loop, a plain to_thread(sleep)) when that is larger; memory growth under 1 MiB.

Exit status 1 when a target is missed.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import datetime as dt
import gc
import math
import os
import random
import re
import statistics
import sys
import time
import types
import zoneinfo

import pandas as pd
import psutil
from ib_async import BarData, Future, Stock

import korvantis.cmds.quotes.kline as kline
from korvantis.cmds.base import IOp
from korvantis.gateway.kline_cache import KlineCache

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import twin  # noqa: E402

perf = time.perf_counter_ns
# What a sample measures. "cpu": the CPU time of the timing thread for hits (they never suspend) and of the
# whole process for fresh rows (the fallback's fetch runs on a worker thread), so that time the shared
# machine gives to other work is not counted; "wall": elapsed time.
CLOCKS = {"cpu": (time.thread_time_ns, time.process_time_ns), "wall": (perf, perf)}
DATE_RE = r"^\d{4}-\d{2}-\d{2}$"

HIT_TARGET = 0.7  # (module - floor) / (twin - floor), every cache-hit row
FRESH_TARGET = 1.02  # module / twin, every fresh row
# Today's figures of the two measurements kept from the earlier benchmark, on
# this machine (bench/bench.py, Dec 2026): their targets are "no worse".
LAG_REFERENCE_MS = 0.28
LAG_LIMIT_MS = 2.0  # or twice the machine's own jitter in the same run (idle loop, to_thread(sleep)), if larger
MEMORY_REFERENCE_KIB = 0
MEMORY_LIMIT_KIB = 1024


# ---- the client, silent and immediate ----


class SilentLogger:
    def info(self, fmt, *args):
        pass

    warning = error = debug = info


def silent_print(df, title):
    pass


SILENT = SilentLogger()
LOG = SILENT  # what the floors log to; the checks swap it like the modules' loggers


class Recorder:
    """Logger and printFrame in one: records every call."""

    def __init__(self):
        self.logged, self.printed = [], []

    def _level(level):
        def log(self, fmt, *args):
            self.logged.append((level, fmt, args))

        return log

    info, warning, error, debug = _level("info"), _level("warning"), _level("error"), _level("debug")

    def print_frame(self, df, title):
        self.printed.append((df, title))


class State:
    def __init__(self, connected, answer):
        self.connected = connected
        self.answer = answer

    async def positionalQuoteRepopulate(self, symbol):
        return self.answer


class Broker:
    def __init__(self, bars):
        self.bars = bars

    async def reqHistoricalDataAsync(self, contract, **kwargs):
        return self.bars


class YahooTicker:
    """Stands in for yfinance.Ticker: answers the frame stored for the symbol."""

    frames = {}

    def __init__(self, symbol):
        self.symbol = symbol

    def history(self, **kwargs):
        return self.frames[self.symbol]


def daily_bars(n):
    start = dt.date(2000, 1, 3)
    return [BarData(date=start + dt.timedelta(days=i), open=100.0 + i, high=101.0 + i, low=99.0 + i,
                    close=100.5 + i, volume=1000.0 + i, average=100.2 + i, barCount=10 + i) for i in range(n)]


def minute_bars(n):
    first = dt.datetime(2025, 1, 2, 9, 30, tzinfo=zoneinfo.ZoneInfo("US/Eastern"))
    return [BarData(date=first + dt.timedelta(minutes=i), open=50.0 + i, high=51.0 + i, low=49.0 + i,
                    close=50.5 + i, volume=10.0 + i, average=50.2 + i, barCount=3) for i in range(n)]


def yahoo_frame(n):
    index = pd.date_range("2025-01-02 09:30", periods=n, freq="1min", tz="America/New_York", name="Datetime")
    return pd.DataFrame({"Open": [10.0 + i for i in range(n)], "High": [11.0 + i for i in range(n)],
                         "Low": [9.0 + i for i in range(n)], "Close": [10.5 + i for i in range(n)],
                         "Volume": [100 + i for i in range(n)], "Dividends": [0.0] * n,
                         "Stock Splits": [0.0] * n}, index=index)


def records(n):
    """Bar records as either path stores them."""
    return [{"date": pd.Timestamp("2025-01-02") + pd.Timedelta(days=i), "open": 1.0 + i, "high": 2.0 + i,
             "low": 0.5 + i, "close": 1.5 + i, "volume": 10 + i, "average": 1.5 + i, "barCount": 1}
            for i in range(n)]


class FloorCommand(IOp):
    """The floor's command object: the same fields as the command's, on a plain class."""


# ---- the floors: each row's client calls from a plain coroutine ----


def floor_count_hit(period, count, adjust):
    async def floor(self):
        rest = self.rest
        self.state.connected
        found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
        self.symbol = found
        isinstance(contract, Future)
        re.match(DATE_RE, rest[0])
        cached = CACHE.get(KlineCache.count_key(self.symbol, period, adjust, count))
        LOG.info("[{}] kline exact cache hit: {} {} {}", self.symbol, period, count, adjust)
        result = {"symbol": self.symbol, "period": period, "count": len(cached), "adjust": adjust, "bars": cached,
                  "cached": True}
        result["source"] = "ibkr"
        return result

    return floor


def floor_larger_hit(period, count, adjust):
    async def floor(self):
        rest = self.rest
        self.state.connected
        found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
        self.symbol = found
        isinstance(contract, Future)
        re.match(DATE_RE, rest[0])
        key = KlineCache.count_key(self.symbol, period, adjust, count)
        CACHE.get(key)
        larger = CACHE.try_larger_count(self.symbol, period, adjust, count)
        LOG.info("[{}] kline larger-cache hit: {} {} {}", self.symbol, period, count, adjust)
        CACHE.set(key, larger)
        result = {"symbol": self.symbol, "period": period, "count": len(larger), "adjust": adjust, "bars": larger,
                  "cached": True}
        result["source"] = "ibkr"
        return result

    return floor


def floor_range_hit(start, end, period, adjust, ib_period, duration, what):
    start_text, end_text = str(start), str(end)

    async def floor(self):
        rest = self.rest
        self.state.connected
        found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
        self.symbol = found
        isinstance(contract, Future)
        re.match(DATE_RE, rest[0])
        re.match(DATE_RE, rest[1])
        LOG.info("[{}] history: {} \u2192 {}, period={} ({}), duration={}, what={}", self.symbol, start, end, period,
                 ib_period, duration, what)
        cached = CACHE.get(KlineCache.range_key(self.symbol, period, adjust, start_text, end_text))
        LOG.info("[{}] history cache hit: {}~{} {} {}", self.symbol, start, end, period, adjust)
        result = {"symbol": self.symbol, "period": period, "start": start_text, "end": end_text, "adjust": adjust,
                  "bars": cached, "cached": True}
        result["source"] = "ibkr"
        return result

    return floor


async def floor_intraday_hit(self):
    self.rest
    self.state.connected
    found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
    self.symbol = found
    isinstance(contract, Future)
    LOG.info("[{}] intraday", self.symbol)
    cached = CACHE.get(KlineCache.intraday_key(self.symbol))
    LOG.info("[{}] intraday cache hit", self.symbol)
    result = {"symbol": self.symbol, "type": "intraday", "bars": cached, "source": "cache"}
    result["source"] = "ibkr"
    return result


def floor_fallback_count_hit(period, count, adjust):
    async def floor(self):
        rest = self.rest
        self.state.connected
        LOG.info("[{}] No gateway, using yfinance fallback", self.symbol)
        LOG.info("[{}] yfinance fallback: rest={}", self.symbol, rest)
        re.match(DATE_RE, rest[0])
        cached = CACHE.get(KlineCache.count_key(self.symbol, period, adjust, count))
        return {"symbol": self.symbol, "period": period, "count": len(cached), "adjust": adjust, "bars": cached,
                "cached": True}

    return floor


def floor_fallback_range_hit(start, end, period, adjust):
    start_text, end_text = str(start), str(end)

    async def floor(self):
        rest = self.rest
        self.state.connected
        LOG.info("[{}] No gateway, using yfinance fallback", self.symbol)
        LOG.info("[{}] yfinance fallback: rest={}", self.symbol, rest)
        re.match(DATE_RE, rest[0])
        re.match(DATE_RE, rest[1])
        cached = CACHE.get(KlineCache.range_key(self.symbol, period, adjust, start_text, end_text))
        return {"symbol": self.symbol, "period": period, "start": start_text, "end": end_text, "adjust": adjust,
                "bars": cached, "cached": True}

    return floor


async def floor_fallback_intraday_hit(self):
    rest = self.rest
    self.state.connected
    LOG.info("[{}] No gateway, using yfinance fallback", self.symbol)
    LOG.info("[{}] yfinance fallback: rest={}", self.symbol, rest)
    LOG.info("[{}] yfinance intraday", self.symbol)
    cached = CACHE.get(KlineCache.intraday_key(self.symbol))
    LOG.info("[{}] intraday cache hit (yfinance path)", self.symbol)
    return {"symbol": self.symbol, "type": "intraday", "bars": cached, "source": "cache"}


def floor_broker_fresh(period, count, adjust, ib_period, duration, what):
    async def floor(self):
        rest = self.rest
        self.state.connected
        found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
        self.symbol = found
        isinstance(contract, Future)
        re.match(DATE_RE, rest[0])
        key = KlineCache.count_key(self.symbol, period, adjust, count)
        CACHE.get(key)
        CACHE.try_larger_count(self.symbol, period, adjust, count)
        LOG.info("[{}] kline: period={} ({}), count={}, duration={}, what={}", self.symbol, period, ib_period, count,
                 duration, what)
        bars = await self.ib.reqHistoricalDataAsync(contract, endDateTime="", durationStr=duration,
                                                   barSizeSetting=ib_period, whatToShow=what, useRTH=True,
                                                   keepUpToDate=False, timeout=60)
        kept = bars[-count:]
        df = pd.DataFrame(kept).convert_dtypes()
        try:
            df["date"] = df["date"].dt.tz_localize(None)
        except Exception:
            pass
        PRINT(df, f"{self.symbol} {period} ({len(kept)} bars)")
        result_bars = df.to_dict(orient="records")
        CACHE.set(key, result_bars)
        result = {"symbol": self.symbol, "period": period, "count": len(result_bars), "adjust": adjust,
                  "bars": result_bars}
        result["source"] = "ibkr"
        return result

    return floor


def floor_fallback_fresh(period, count, adjust, yf_period, yf_interval, yf_adjust):
    async def floor(self):
        rest = self.rest
        self.state.connected
        LOG.info("[{}] No gateway, using yfinance fallback", self.symbol)
        LOG.info("[{}] yfinance fallback: rest={}", self.symbol, rest)
        re.match(DATE_RE, rest[0])
        key = KlineCache.count_key(self.symbol, period, adjust, count)
        CACHE.get(key)
        CACHE.try_larger_count(self.symbol, period, adjust, count)
        LOG.info("[{}] yfinance kline: period={}, interval={}, count={}, adjust={}", self.symbol, yf_period,
                 yf_interval, count, yf_adjust)

        def fetch():
            import yfinance

            os.environ.get("HTTPS_PROXY")
            return yfinance.Ticker(self.symbol).history(period=yf_period, interval=yf_interval,
                                                        auto_adjust=yf_adjust)

        hist = await asyncio.to_thread(fetch)
        hist.empty
        df = twin._normalize_yfinance_df(hist)  # the pandas calls of the normaliser, as plain Python
        bars = df.to_dict(orient="records")[-count:]
        PRINT(df.iloc[-count:], f"{self.symbol} {period} ({len(bars)} bars) [yfinance]")
        CACHE.set(key, bars)
        return {"symbol": self.symbol, "period": period, "count": len(bars), "adjust": adjust, "bars": bars,
                "source": "yfinance"}

    return floor


CACHE = None  # the one bar cache, shared by module, twin and floors (set in main)
PRINT = silent_print


# ---- rows ----


@dataclasses.dataclass
class Row:
    name: str
    kind: str  # "hit" or "fresh"
    rest: list
    floor: object
    connected: bool = True
    bars: object = None  # what the fake broker answers
    yahoo: object = None  # what the fake Ticker answers
    fill: object = None  # cache entries the row needs: [(key, records)]
    drop: object = None  # the key dropped before each call (larger-count and fresh rows)

    @property
    def key(self):
        return self.name.split(":")[0]


def build_rows():
    start, end = dt.date(2025, 1, 1), dt.date(2025, 6, 1)
    stored = records(100)
    count_key = KlineCache.count_key
    return [
        Row("exact: hit, exact count `day 100`", "hit", ["day", "100"], floor_count_hit("day", 100, "none"),
            fill=[(count_key("AAPL", "day", "none", 100), stored)]),
        Row("adj: hit, count with adjust word `day adj`", "hit", ["day", "adj"], floor_count_hit("day", 250, "adj"),
            fill=[(count_key("AAPL", "day", "adj", 250), stored)]),
        Row("range: hit, range `2025-01-01 2025-06-01 day`", "hit", ["2025-01-01", "2025-06-01", "day"],
            floor_range_hit(start, end, "day", "none", "1 day", "151 D", "TRADES"),
            fill=[(KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"), stored)]),
        Row("intraday: hit, intraday", "hit", ["intraday"], floor_intraday_hit,
            fill=[(KlineCache.intraday_key("AAPL"), stored)]),
        Row("nogw: hit, no gateway, count in the fallback `day 100`", "hit", ["day", "100"],
            floor_fallback_count_hit("day", 100, "none"), connected=False,
            fill=[(count_key("AAPL", "day", "none", 100), stored)]),
        Row("larger: hit, larger count `day 50` from 100", "hit", ["day", "50"],
            floor_larger_hit("day", 50, "none"), fill=[(count_key("AAPL", "day", "none", 100), stored)],
            drop=count_key("AAPL", "day", "none", 50)),
        Row("nogw-range: hit, no gateway, range in the fallback", "hit", ["2025-01-01", "2025-06-01", "day"],
            floor_fallback_range_hit(start, end, "day", "none"), connected=False,
            fill=[(KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"), stored)]),
        Row("nogw-intraday: hit, no gateway, intraday in the fallback", "hit", ["intraday"],
            floor_fallback_intraday_hit, connected=False, fill=[(KlineCache.intraday_key("AAPL"), stored)]),
        Row("fresh-1k: fresh broker `1m 1000`", "fresh", ["1m", "1000"],
            floor_broker_fresh("1m", 1000, "none", "1 min", "1 D", "TRADES"), bars=lambda: minute_bars(1000),
            drop=count_key("AAPL", "1m", "none", 1000)),
        Row("fresh-10k: fresh broker `1m 10000`", "fresh", ["1m", "10000"],
            floor_broker_fresh("1m", 10000, "none", "1 min", "7 D", "TRADES"), bars=lambda: minute_bars(10000),
            drop=count_key("AAPL", "1m", "none", 10000)),
        Row("yf-1k: fresh fallback `1m 1000`", "fresh", ["1m", "1000"],
            floor_fallback_fresh("1m", 1000, "none", "5d", "1m", False), connected=False,
            yahoo=lambda: yahoo_frame(1000), drop=count_key("AAPL", "1m", "none", 1000)),
        Row("yf-10k: fresh fallback `1m 10000`", "fresh", ["1m", "10000"],
            floor_fallback_fresh("1m", 10000, "none", "5d", "1m", False), connected=False,
            yahoo=lambda: yahoo_frame(10000), drop=count_key("AAPL", "1m", "none", 10000)),
    ]


class Prepared:
    """One row made ready: the cache filled, the fakes made, the three bound run()s."""

    def __init__(self, row):
        self.row = row
        CACHE._entries.clear()
        for key, value in row.fill or ():
            CACHE.set(key, value)
        bars = row.bars() if row.bars is not None else daily_bars(5)
        if row.yahoo is not None:
            YahooTicker.frames["AAPL"] = row.yahoo()
        state = State(row.connected, ("AAPL", Stock("AAPL", "SMART", "USD")))
        broker = Broker(bars)
        self.calls = {}
        for which, obj in (("module", kline.IOpKline()), ("twin", twin.IOpKline()), ("floor", FloorCommand())):
            obj.symbol, obj.rest, obj.state, obj.ib = "AAPL", list(row.rest), state, broker
            self.calls[which] = obj.run if which != "floor" else types.MethodType(row.floor, obj)
        drop = row.drop
        self.before = (lambda: CACHE._entries.pop(drop, None)) if drop is not None else None


# ---- the equality check ----


def differ(a, b, path):
    """Where a and b differ (type, key order, value), or None."""
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} {a!r:.80} != {type(b).__name__} {b!r:.80}"
    if isinstance(a, dict):
        if list(a) != list(b):
            return f"{path}: keys {list(a)} != {list(b)}"
        for k in a:
            if found := differ(a[k], b[k], f"{path}[{k!r}]"):
                return found
        return None
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            if found := differ(x, y, f"{path}[{i}]"):
                return found
        return None
    if isinstance(a, pd.DataFrame):
        return None if a.equals(b) and list(a.columns) == list(b.columns) else f"{path}: frames differ"
    if isinstance(a, BaseException):
        return differ((type(a), a.args), (type(b), b.args), path)
    same = a == b
    if same is not True and not (isinstance(same, bool) and same):
        return None if repr(a) == repr(b) else f"{path}: {a!r:.80} != {b!r:.80}"
    return None


async def check(prepared):
    """Each of module, twin and floor runs the row once; results, log calls and prints must agree."""
    global LOG, PRINT
    seen = {}
    saved = kline.logger, kline.printFrame, twin.logger, twin.printFrame, LOG, PRINT
    try:
        for which, call in prepared.calls.items():
            rec = Recorder()
            kline.logger = twin.logger = LOG = rec
            kline.printFrame = twin.printFrame = PRINT = rec.print_frame
            if prepared.before:
                prepared.before()
            result = await call()
            seen[which] = (result, rec.logged, [(df, title) for df, title in rec.printed])
    finally:
        kline.logger, kline.printFrame, twin.logger, twin.printFrame, LOG, PRINT = saved
    module = seen["module"]
    problems = []
    for which in ("twin", "floor"):
        for part, a, b in zip(("result", "log calls", "printFrame calls"), module, seen[which]):
            if found := differ(a, b, part):
                problems.append(f"{which} differs from module: {found}")
    if problems:
        raise SystemExit(f"row {prepared.row.name!r}: " + "; ".join(problems))
    result = module[0]
    expected_cached = prepared.row.kind == "hit" and "intraday" not in prepared.row.rest
    assert bool(result.get("cached")) == expected_cached, (prepared.row.name, list(result))


# ---- timing ----


async def time_hits(prepared, n, rounds, clock):
    """ns per call of each of the three, one sample per round (n calls), rounds alternating.

    Garbage collection is off for the whole row (a hit frees everything it makes by reference count)."""
    order = list(prepared.calls)
    samples = {which: [] for which in order}
    before = prepared.before
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds + 1):  # round 0 warms up
            k = r % len(order)
            for which in order[k:] + order[:k]:
                call = prepared.calls[which]
                t0 = clock()
                if before is None:
                    for _ in range(n):
                        await call()
                else:
                    for _ in range(n):
                        before()
                        await call()
                elapsed = clock() - t0
                if r:
                    samples[which].append(elapsed / n)
    finally:
        gc.enable()
    return samples


async def time_fresh(prepared, n, rounds, clock):
    """ns of single fresh calls, n per round and each of the three, rounds alternating."""
    order = list(prepared.calls)
    samples = {which: [] for which in order}
    for r in range(rounds + 1):
        k = r % len(order)
        for which in order[k:] + order[:k]:
            call = prepared.calls[which]
            total = 0
            for _ in range(n):
                prepared.before()
                gc.collect()
                gc.disable()
                t0 = clock()
                result = await call()
                total += clock() - t0
                gc.enable()
                del result
            if r:
                samples[which].append(total / n)
    return samples


def quartiles(xs):
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


async def bench_row(row, args):
    prepared = Prepared(row)
    await check(prepared)
    if row.kind == "hit":
        samples = await time_hits(prepared, args.calls, args.rounds, CLOCKS[args.clock][0])
    else:
        per_round = 1 if "10k" in row.key else 3
        samples = await time_fresh(prepared, per_round, args.fresh_rounds, CLOCKS[args.clock][1])
    med = {which: statistics.median(xs) for which, xs in samples.items()}
    m, t, f = med["module"], med["twin"], med["floor"]
    spread = max((quartiles(xs)[1] - quartiles(xs)[0]) / med[w] for w, xs in samples.items())
    rounds = list(zip(samples["module"], samples["twin"], samples["floor"]))
    own, vs = own_ratio(rounds), module_vs_twin(rounds)
    rng = random.Random(9)
    boot = sorted((own_ratio if row.kind == "hit" else module_vs_twin)(rng.choices(rounds, k=len(rounds)))
                  for _ in range(400))
    lo, hi = boot[len(boot) // 20], boot[-len(boot) // 20 - 1]
    m_f = statistics.median(a - c for a, _, c in rounds)
    t_f = statistics.median(b - c for _, b, c in rounds)
    if row.kind == "hit":
        target, met = f"own <= {HIT_TARGET}", own <= HIT_TARGET
    else:
        target, met = f"module/twin <= {FRESH_TARGET}", vs <= FRESH_TARGET
    return [row.name, f"{m / 1e3:.2f}", f"{t / 1e3:.2f}", f"{f / 1e3:.2f}", f"{m_f / 1e3:.2f}", f"{t_f / 1e3:.2f}",
            f"{own:.2f}", f"{(m - f) / (t - f):.2f}", f"{vs:.3f}", f"{lo:.3f}..{hi:.3f}", f"{spread:.0%}", target,
            "met" if met else "MISSED"]


def own_ratio(rounds):
    """median(module - floor) / median(twin - floor) over the rounds, each difference taken within a round."""
    twin_own = statistics.median(b - c for _, b, c in rounds)
    return statistics.median(a - c for a, _, c in rounds) / twin_own if twin_own else math.inf


def module_vs_twin(rounds):
    """The median over the rounds of module / twin, taken within each round."""
    return statistics.median(a / b for a, b, _ in rounds)


# ---- the event loop's lag and memory, as before ----


async def loop_lag(work, within=None):
    """Lags (s) of a ticker that sleeps 1 ms, while `work` is awaited (or within (start, end) of it)."""
    stamped = []
    stop = asyncio.Event()

    async def ticker():
        while not stop.is_set():
            t0 = time.perf_counter()
            await asyncio.sleep(0.001)
            t1 = time.perf_counter()
            stamped.append((t0, t1, t1 - t0 - 0.001))

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    stamped.clear()
    await work()
    stop.set()
    await tick
    if within is not None:  # only ticks that lie wholly inside the window
        stamped = [s for s in stamped if within[0] <= s[0] and s[1] <= within[1]]
    return sorted(lag for _, _, lag in stamped)


def command(rest, symbol):
    cmd = kline.IOpKline()
    cmd.symbol, cmd.rest = symbol, rest
    cmd.state = State(False, None)
    cmd.ib = Broker(None)
    return cmd


async def bench_lag(trials=3, block_s=1.0):
    """Largest lag while the module's Yahoo fetch blocks for a second, beside the same loop idle and
    beside a plain asyncio.to_thread(time.sleep) of the same length (the machine's own jitter)."""
    import yfinance

    window = [0.0, 0.0]  # when history() started and ended blocking

    class BlockingTicker:
        def __init__(self, symbol):
            pass

        def history(self, **kwargs):
            window[:] = [time.perf_counter(), math.inf]
            time.sleep(block_s)
            window[1] = time.perf_counter()
            index = pd.date_range("2024-01-02", periods=100, freq="1D", tz="America/New_York", name="Date")
            return pd.DataFrame({"Open": 1.0, "High": 2.0, "Low": 0.5, "Close": 1.5, "Volume": 10,
                                 "Dividends": 0.0, "Stock Splits": 0.0}, index=index)

    saved = yfinance.Ticker
    yfinance.Ticker = BlockingTicker
    try:
        best = {"idle": None, "to_thread": None, "module": None, "whole": None}
        for trial in range(trials):
            gc.collect()
            idle = await loop_lag(lambda: asyncio.sleep(block_s))
            plain = await loop_lag(lambda: asyncio.to_thread(time.sleep, block_s))
            cmd = command(["day", "100"], f"LAG{trial}")

            async def fetch():
                result = await cmd.run()
                assert result.get("source") == "yfinance", list(result)

            def fetch_again(trial):
                async def again():
                    assert (await command(["day", "100"], f"LAG{trial}B").run()).get("source") == "yfinance"
                return again

            whole = await loop_lag(fetch)
            module = await loop_lag(fetch_again(trial), within=window)
            for name, samples in (("idle", idle), ("to_thread", plain), ("module", module), ("whole", whole)):
                if best[name] is None or samples[-1] < best[name][-1]:
                    best[name] = samples
    finally:
        yfinance.Ticker = saved

    def show(samples):
        return f"{samples[-1] * 1e3:.2f} ms max, p99 {samples[int(len(samples) * 0.99)] * 1e3:.2f} ms"

    worst_ms = best["module"][-1] * 1e3
    limit_ms = max(LAG_LIMIT_MS, 2 * best["to_thread"][-1] * 1e3, 2 * best["idle"][-1] * 1e3)
    return [("event-loop lag, Yahoo fetch blocking 1 s (module)", show(best["module"]),
             f"reference {LAG_REFERENCE_MS:.2f} ms max; to_thread(sleep) {show(best['to_thread'])}; "
             f"idle {show(best['idle'])}; whole request incl. normalising {show(best['whole'])}; best of {trials}",
             f"< {limit_ms:.2f} ms", "met" if worst_ms < limit_ms else "MISSED")]


async def bench_memory(n):
    CACHE._entries.clear()
    CACHE.set(KlineCache.count_key("AAPL", "day", "none", 100), records(100))
    CACHE.set(KlineCache.range_key("AAPL", "day", "none", "2025-01-02", "2025-06-01"), records(100))
    CACHE.set(KlineCache.intraday_key("AAPL"), records(100))
    cmds = []
    for rest in (["day", "100"], ["2025-01-02", "2025-06-01", "day"], ["intraday"]):
        cmd = command(rest, "AAPL")
        cmd.state = State(True, ("AAPL", Stock("AAPL", "SMART", "USD")))
        cmds.append(cmd)
    for _ in range(2000):
        for c in cmds:
            await c.run()
    gc.collect()
    before = psutil.Process().memory_info().rss
    for i in range(n):
        await cmds[i % 3].run()
    gc.collect()
    after = psutil.Process().memory_info().rss
    grown = (after - before) / 2**10
    return [(f"resident set over {n:,} hit invocations (module)", f"{before / 2**20:.1f} -> {after / 2**20:.1f} MiB",
             f"reference {MEMORY_REFERENCE_KIB:+d} KiB; now {grown:+.0f} KiB ({(after - before) / n:+.2f} B per call)",
             f"< {MEMORY_LIMIT_KIB} KiB", "met" if grown < MEMORY_LIMIT_KIB else "MISSED")]


# ---- main ----


def setup():
    """Silent logger and printer in module and twin, one cache for all, the fake Yahoo, no proxy."""
    global CACHE
    import yfinance

    for mod in (kline, twin):
        mod.logger = SILENT
        mod.printFrame = silent_print
    CACHE = kline._get_cache()
    twin._kline_cache = CACHE
    yfinance.Ticker = YahooTicker
    os.environ.pop("HTTPS_PROXY", None)
    asyncio.set_event_loop(asyncio.new_event_loop())


def table(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    out = [line, "  ".join(str(h).ljust(w) for h, w in zip(header, widths)), line]
    out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(out + [line])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds, no lag or memory run (a smoke run)")
    parser.add_argument("--clock", choices=list(CLOCKS), default="cpu", help="what a sample measures (default cpu)")
    parser.add_argument("--rows", help="comma-separated row keys (" + ", ".join(r.key for r in build_rows()) + ")")
    args = parser.parse_args()
    args.calls, args.rounds, args.fresh_rounds = (200, 15, 3) if args.quick else (400, 151, 31)
    setup()
    rows = build_rows()
    if args.rows:
        wanted = args.rows.split(",")
        unknown = set(wanted) - {r.key for r in rows}
        if unknown:
            parser.error(f"unknown rows: {', '.join(sorted(unknown))}")
        rows = [r for r in rows if r.key in wanted]
    loop = asyncio.get_event_loop()
    started = time.monotonic()
    results = [loop.run_until_complete(bench_row(row, args)) for row in rows]
    others = []
    if not args.quick and not args.rows:
        others += loop.run_until_complete(bench_lag())
        others += loop.run_until_complete(bench_memory(100_000))
    print(f"$ {' '.join([os.path.relpath(sys.executable), *sys.argv])}")
    print(f"python {sys.version.split()[0]}, pandas {pd.__version__}, {os.cpu_count()} cpus, load "
          f"{os.getloadavg()[0]:.1f}, module {os.path.relpath(kline.__file__)}")
    print(f"hits: {args.rounds} rounds x {args.calls} calls each of module, twin, floor; fresh: {args.fresh_rounds} "
          f"rounds; order rotated every round; medians; {args.clock} time; {time.monotonic() - started:.0f} s")
    print(table(("row", "module us", "twin us", "floor us", "module-floor", "twin-floor", "own ratio",
                 "of medians", "module/twin", "90% interval", "spread", "target", ""), results))
    print("module, twin, floor: medians (us per run()). module-floor, twin-floor: medians of the differences taken\n"
          "within each round, whose three samples run back to back, so the shared machine's drift cancels. own ratio =\n"
          "module-floor / twin-floor (judged on hit rows); of medians = (module - floor) / (twin - floor) of the first\n"
          "three columns. module/twin: median of the per-round quotient (judged on fresh rows). 90% interval: of the\n"
          "judged figure, over 400 resamplings of the rounds. spread: the largest interquartile range of the three\n"
          "samples, relative to its median.")
    if others:
        print(table(("measurement", "module", "beside", "target", ""), others))
    missed = [r[0] for r in results + others if r[-1] == "MISSED"]
    if missed:
        print(f"{len(missed)} target(s) missed: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
