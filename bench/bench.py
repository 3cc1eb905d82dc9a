"""How fast the kline command is, against the floor its work allows.

    .venv/bin/python bench/bench.py [--quick]      (make bench)

Rows:

* cache hits, one per mode (exact count, larger count, range, intraday), on the
  broker path with a silent logger and a resolver that answers at once. Beside
  each: the floor, a plain Python coroutine that makes the same calls into the
  client, the cache and the logger as the module's body does for that hit
  (connected flag, resolver, symbol write-back, futures test, key builder,
  cache get / try_larger_count / set, the log line, the result dictionary),
  with the words already read; and the twin, the module's whole body written
  as Python coroutines (word reading, sub-request, everything). The module's
  own cost is module - floor.
* a fresh latest-N broker request of 1,000 and 10,000 one-minute bars, split
  into the pandas share (pd.DataFrame(bars).convert_dtypes(), the time-zone
  strip, to_dict), the client calls (floor) and the module's own share.
* the event loop's largest lag, measured every 1 ms by a ticker task, while a
  Yahoo Finance fetch blocks its worker thread for one second.
* the resident set over 100,000 cache-hit invocations.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import gc
import math
import os
import re
import sys
import time
import zoneinfo

import pandas as pd
import psutil
from ib_async import BarData, Future, Stock

import korvantis.cmds.quotes.kline as kline
from korvantis.gateway.kline_cache import KlineCache

perf = time.perf_counter_ns


# ---- the client, silent and immediate ----


class SilentLogger:
    def info(self, fmt, *args):
        pass

    warning = error = debug = info


def silent_print(df, title):
    pass


class State:
    connected = True

    def __init__(self, answer):
        self.answer = answer

    async def positionalQuoteRepopulate(self, symbol):
        return self.answer


class Broker:
    def __init__(self, bars):
        self.bars = bars

    async def reqHistoricalDataAsync(self, contract, **kwargs):
        return self.bars


def daily_bars(n):
    start = dt.date(2000, 1, 3)
    return [BarData(date=start + dt.timedelta(days=i), open=100.0 + i, high=101.0 + i, low=99.0 + i,
                    close=100.5 + i, volume=1000.0 + i, average=100.2 + i, barCount=10 + i) for i in range(n)]


def minute_bars(n):
    first = dt.datetime(2025, 1, 2, 9, 30, tzinfo=zoneinfo.ZoneInfo("US/Eastern"))
    return [BarData(date=first + dt.timedelta(minutes=i), open=50.0 + i, high=51.0 + i, low=49.0 + i,
                    close=50.5 + i, volume=10.0 + i, average=50.2 + i, barCount=3) for i in range(n)]


def command(rest, bars=None, symbol="AAPL"):
    cmd = kline.IOpKline()
    cmd.symbol, cmd.rest = symbol, rest
    cmd.state = State((symbol, Stock(symbol, "SMART", "USD")))
    cmd.ib = Broker(bars if bars is not None else daily_bars(300))
    return cmd


# ---- the floor: the same client calls from a plain coroutine ----


async def floor_count_hit(self, cache, logger, period, count, adjust):
    self.rest
    self.state.connected
    found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
    self.symbol = found
    isinstance(contract, Future)
    key = KlineCache.count_key(self.symbol, period, adjust, count)
    cached = cache.get(key)
    logger.info("[{}] kline exact cache hit: {} {} {}", self.symbol, period, count, adjust)
    result = {"symbol": self.symbol, "period": period, "count": len(cached), "adjust": adjust, "bars": cached,
              "cached": True}
    result["source"] = "ibkr"
    return result


async def floor_larger_hit(self, cache, logger, period, count, adjust):
    self.rest
    self.state.connected
    found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
    self.symbol = found
    isinstance(contract, Future)
    key = KlineCache.count_key(self.symbol, period, adjust, count)
    cache.get(key)
    larger = cache.try_larger_count(self.symbol, period, adjust, count)
    logger.info("[{}] kline larger-cache hit: {} {} {}", self.symbol, period, count, adjust)
    cache.set(key, larger)
    result = {"symbol": self.symbol, "period": period, "count": len(larger), "adjust": adjust, "bars": larger,
              "cached": True}
    result["source"] = "ibkr"
    return result


async def floor_range_hit(self, cache, logger, start, end, period, adjust):
    self.rest
    self.state.connected
    found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
    self.symbol = found
    isinstance(contract, Future)
    logger.info("[{}] history: {} \u2192 {}, period={} ({}), duration={}, what={}", self.symbol, start, end, period,
                "1 day", "151 D", "TRADES")
    key = KlineCache.range_key(self.symbol, period, adjust, "2025-01-02", "2025-06-01")
    cached = cache.get(key)
    logger.info("[{}] history cache hit: {}~{} {} {}", self.symbol, start, end, period, adjust)
    result = {"symbol": self.symbol, "period": period, "start": "2025-01-02", "end": "2025-06-01", "adjust": adjust,
              "bars": cached, "cached": True}
    result["source"] = "ibkr"
    return result


async def floor_intraday_hit(self, cache, logger):
    self.rest
    self.state.connected
    found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
    self.symbol = found
    isinstance(contract, Future)
    logger.info("[{}] intraday", self.symbol)
    key = KlineCache.intraday_key(self.symbol)
    cached = cache.get(key)
    logger.info("[{}] intraday cache hit", self.symbol)
    result = {"symbol": self.symbol, "type": "intraday", "bars": cached, "source": "cache"}
    result["source"] = "ibkr"
    return result


async def floor_count_fresh(self, cache, logger, period, count, adjust):
    """The client calls of a fresh latest-N request, without the frame work."""
    self.rest
    self.state.connected
    found, contract = await self.state.positionalQuoteRepopulate(self.symbol)
    self.symbol = found
    isinstance(contract, Future)
    key = KlineCache.count_key(self.symbol, period, adjust, count)
    cache.get(key)
    cache.try_larger_count(self.symbol, period, adjust, count)
    logger.info("[{}] kline: period={} ({}), count={}, duration={}, what={}", self.symbol, period, "1 min", count,
                "7 D", "TRADES")
    bars = await self.ib.reqHistoricalDataAsync(contract, endDateTime="", durationStr="7 D",
                                               barSizeSetting="1 min", whatToShow="TRADES", useRTH=True,
                                               keepUpToDate=False, timeout=60)
    records = bars  # the frame work is timed on its own (the pandas share)
    silent_print(None, f"{self.symbol} {period} ({len(bars)} bars)")
    cache.set(key, records)
    result = {"symbol": self.symbol, "period": period, "count": len(records), "adjust": adjust, "bars": records}
    result["source"] = "ibkr"
    return result


# ---- the twin: the module's body as plain Python ----

PERIOD_MAP = dict(kline.PERIOD_MAP)
BAR_SECONDS = dict(kline.BAR_SECONDS)
PERIOD_DEFAULT_COUNT = dict(kline.PERIOD_DEFAULT_COUNT)
DURATION_FACTOR = dict(kline.DURATION_FACTOR)
ADJUST_KEYWORDS = set(kline.ADJUST_KEYWORDS)


def py_is_date(s):
    return s in ("today", "yesterday") or re.match(r"^\d{4}-\d{2}-\d{2}$", s) is not None


def py_parse_date(s):
    return dt.datetime.fromisoformat(s).date()


def py_calc_duration(back_days):
    return f"{back_days} D" if back_days <= 365 else f"{math.ceil(back_days / 365)} Y"


class Twin:
    """run(), _kline, _history and _intraday for a hit, as an async def would write them."""

    def __init__(self, cache, logger):
        self.cache, self.logger = cache, logger

    async def run(self, cmd):
        if not cmd.symbol:
            return {"error": "No symbol provided"}
        rest = cmd.rest or []
        if not cmd.state.connected:
            raise NotImplementedError
        try:
            found, contract = await cmd.state.positionalQuoteRepopulate(cmd.symbol)
            cmd.symbol = found
            assert contract
            if isinstance(contract, Future):
                contract = contract
            if rest and rest[0] == "intraday":
                result = await self.intraday(cmd, contract)
            elif rest and py_is_date(rest[0]):
                result = await self.history(cmd, contract, rest)
            else:
                result = await self.kline(cmd, contract, rest)
            if result and "error" not in result:
                result["source"] = "ibkr"
                return result
        except Exception:
            raise
        raise NotImplementedError

    async def kline(self, cmd, contract, rest):
        period, count, adjust, i = "day", PERIOD_DEFAULT_COUNT.get("day", 100), "none", 0
        if i < len(rest) and rest[i] in PERIOD_MAP:
            period, i = rest[i], i + 1
            count = PERIOD_DEFAULT_COUNT.get(period, 100)
        if i < len(rest):
            try:
                count, i = int(rest[i]), i + 1
            except ValueError:
                pass
        if i < len(rest):
            adjust = rest[i]
        what = "ADJUSTED_LAST" if adjust in ADJUST_KEYWORDS else "TRADES"
        ib_period = PERIOD_MAP[period]
        bar_sec = BAR_SECONDS.get(ib_period, 86400)
        factor = DURATION_FACTOR.get(period, 1.0)
        back_days = math.ceil(count * bar_sec * factor / 86400)
        py_calc_duration(back_days)
        cache = self.cache
        key = KlineCache.count_key(cmd.symbol, period, adjust, count)
        cached = cache.get(key)
        if cached is not None:
            self.logger.info("[{}] kline exact cache hit: {} {} {}", cmd.symbol, period, count, adjust)
            return {"symbol": cmd.symbol, "period": period, "count": len(cached), "adjust": adjust, "bars": cached,
                    "cached": True}
        larger = cache.try_larger_count(cmd.symbol, period, adjust, count)
        if larger is not None:
            self.logger.info("[{}] kline larger-cache hit: {} {} {}", cmd.symbol, period, count, adjust)
            cache.set(key, larger)
            return {"symbol": cmd.symbol, "period": period, "count": len(larger), "adjust": adjust, "bars": larger,
                    "cached": True}
        raise NotImplementedError

    async def history(self, cmd, contract, rest):
        start, end, period, adjust, i = py_parse_date(rest[0]), None, "day", "none", 1
        if i < len(rest) and py_is_date(rest[i]):
            end, i = py_parse_date(rest[i]), i + 1
        if i < len(rest) and rest[i] in PERIOD_MAP:
            period, i = rest[i], i + 1
        if i < len(rest):
            adjust = rest[i]
        what = "ADJUSTED_LAST" if adjust in ADJUST_KEYWORDS else "TRADES"
        ib_period = PERIOD_MAP[period]
        duration = py_calc_duration((end - start).days)
        self.logger.info("[{}] history: {} \u2192 {}, period={} ({}), duration={}, what={}", cmd.symbol, start, end,
                         period, ib_period, duration, what)
        key = KlineCache.range_key(cmd.symbol, period, adjust, str(start), str(end))
        cached = self.cache.get(key)
        if cached is not None:
            self.logger.info("[{}] history cache hit: {}~{} {} {}", cmd.symbol, start, end, period, adjust)
            return {"symbol": cmd.symbol, "period": period, "start": str(start), "end": str(end), "adjust": adjust,
                    "bars": cached, "cached": True}
        raise NotImplementedError

    async def intraday(self, cmd, contract):
        self.logger.info("[{}] intraday", cmd.symbol)
        key = KlineCache.intraday_key(cmd.symbol)
        cached = self.cache.get(key)
        if cached is not None:
            self.logger.info("[{}] intraday cache hit", cmd.symbol)
            return {"symbol": cmd.symbol, "type": "intraday", "bars": cached, "source": "cache"}
        raise NotImplementedError


# ---- timing ----


async def per_call(make_call, n, before=None, repeats=5):
    """Best of `repeats` runs of n awaited calls, in ns per call."""
    best = math.inf
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        t0 = perf()
        if before is None:
            for _ in range(n):
                await make_call()
        else:
            for _ in range(n):
                before()
                await make_call()
        best = min(best, (perf() - t0) / n)
        gc.enable()
    return best


async def bench_hits(n, rows):
    cache = kline._get_cache()
    logger = kline.logger
    cases = {
        "exact count (day 100)": (["day", "100"], lambda c: floor_count_hit(c, cache, logger, "day", 100, "none")),
        "larger count (day 50 from 100)": (["day", "50"],
                                           lambda c: floor_larger_hit(c, cache, logger, "day", 50, "none")),
        "range (2025-01-02 2025-06-01 day)": (["2025-01-02", "2025-06-01", "day"],
                                              lambda c: floor_range_hit(c, cache, logger, dt.date(2025, 1, 2),
                                                                        dt.date(2025, 6, 1), "day", "none")),
        "intraday": (["intraday"], lambda c: floor_intraday_hit(c, cache, logger)),
    }
    # fill the cache once through the module itself
    await command(["day", "100"]).run()
    await command(["2025-01-02", "2025-06-01", "day"]).run()
    await command(["intraday"], bars=minute_bars(390)).run()
    larger_key = KlineCache.count_key("AAPL", "day", "none", 50)
    twin = Twin(cache, logger)
    for name, (rest, floor) in cases.items():
        before = (lambda: cache._entries.pop(larger_key, None)) if "larger" in name else None
        if before:
            before()
        cmd = command(rest)
        check = await cmd.run()
        assert check.get("cached") or check.get("type") == "intraday", (name, list(check))
        assert check["bars"] is not None
        module_ns = await per_call(cmd.run, n, before)
        floor_ns = await per_call(lambda: floor(cmd), n, before)
        twin_ns = await per_call(lambda: twin.run(cmd), n, before)
        own = module_ns - floor_ns
        rows.append((f"hit: {name}", f"{module_ns / 1000:.2f} us", f"{floor_ns / 1000:.2f} us",
                     f"{twin_ns / 1000:.2f} us", f"{own / 1000:+.2f} us ({own / floor_ns:+.0%} of floor)",
                     "own <= 50% of floor", "met" if own <= 0.5 * floor_ns else "MISSED"))


def pandas_share(bars, count):
    kept = bars[-count:]
    df = pd.DataFrame(kept).convert_dtypes()
    try:
        df["date"] = df["date"].dt.tz_localize(None)
    except Exception:
        pass
    return df.to_dict(orient="records")


async def bench_fresh(sizes, rows, repeats):
    cache = kline._get_cache()
    for size in sizes:
        bars = minute_bars(size)
        rest = ["1m", str(size)]
        key = KlineCache.count_key("AAPL", "1m", "none", size)
        cmd = command(rest, bars=bars)

        async def timed(call):
            """One fresh request; freeing the previous one's records is not part of it."""
            cache._entries.pop(key, None)
            gc.collect()
            gc.disable()
            t0 = perf()
            result = await call()
            elapsed = perf() - t0
            gc.enable()
            return elapsed, result

        fresh = (await timed(cmd.run))[1]
        assert "cached" not in fresh and fresh["count"] == size
        module = pandas = floor = math.inf
        for _ in range(repeats):  # interleaved; the best of each
            module = min(module, (await timed(cmd.run))[0])
            gc.collect()
            gc.disable()
            t0 = perf()
            records = pandas_share(bars, size)
            pandas = min(pandas, perf() - t0)
            gc.enable()
            del records
            floor = min(floor, (await timed(lambda: floor_count_fresh(cmd, cache, kline.logger, "1m", size,
                                                                      "none")))[0])
        own = module - pandas - floor
        rows.append((f"fresh latest-N, {size:,} bars", f"{module / 1e6:.2f} ms",
                     f"pandas {pandas / 1e6:.2f} ms + client {floor / 1e6:.3f} ms", "",
                     f"{own / 1e6:+.3f} ms ({own / module:+.1%} of total)", "own < 5% of total",
                     "met" if own < 0.05 * module else "MISSED"))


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


async def bench_lag(rows, trials=3, block_s=1.0):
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
            cmd = command(["day", "100"], symbol=f"LAG{trial}")
            cmd.state = State(None)
            cmd.state.connected = False

            async def fetch():
                result = await cmd.run()
                assert result.get("source") == "yfinance", list(result)

            def fetch_again(trial):
                async def again():
                    again_cmd = command(["day", "100"], symbol=f"LAG{trial}B")
                    again_cmd.state = State(None)
                    again_cmd.state.connected = False
                    assert (await again_cmd.run()).get("source") == "yfinance"
                return again

            whole = await loop_lag(fetch)
            module = await loop_lag(fetch_again(trial), within=window)
            for name, samples in (("idle", idle), ("to_thread", plain), ("module", module), ("whole", whole)):
                if best[name] is None or samples[-1] < best[name][-1]:
                    best[name] = samples

        def show(samples):
            return f"{samples[-1] * 1e3:.2f} ms max, p99 {samples[int(len(samples) * 0.99)] * 1e3:.2f} ms"

        worst = best["module"][-1]
        rows.append(("event-loop lag, Yahoo fetch blocking 1 s", show(best["module"]),
                     f"to_thread(sleep) {show(best['to_thread'])}", "",
                     f"idle {show(best['idle'])}; whole request incl. normalising {show(best['whole'])}; "
                     f"best of {trials}",
                     "< 2 ms", "met" if worst < 0.002 else "MISSED"))
    finally:
        yfinance.Ticker = saved


async def bench_memory(rows, n):
    rests = [["day", "100"], ["2025-01-02", "2025-06-01", "day"], ["intraday"]]
    cmds = [command(r) for r in rests]
    for _ in range(2000):
        for c in cmds:
            await c.run()
    gc.collect()
    before = psutil.Process().memory_info().rss
    for i in range(n):
        await cmds[i % 3].run()
    gc.collect()
    after = psutil.Process().memory_info().rss
    rows.append((f"resident set over {n:,} hit invocations", f"{before / 2**20:.1f} -> {after / 2**20:.1f} MiB",
                 "", "", f"{(after - before) / 2**10:+.0f} KiB ({(after - before) / n:+.2f} B per call)",
                 "flat", "met" if after - before < 1 << 20 else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls (a smoke run)")
    args = parser.parse_args()
    n = 2_000 if args.quick else 20_000
    kline.logger = SilentLogger()
    kline.printFrame = silent_print
    os.environ.pop("HTTPS_PROXY", None)
    rows = []

    async def all_rows():
        await bench_hits(n, rows)
        await bench_lag(rows, trials=2 if args.quick else 3)
        await bench_fresh([1_000, 10_000], rows, 3 if args.quick else 7)
        await bench_memory(rows, 10_000 if args.quick else 100_000)

    asyncio.run(all_rows())
    header = ("measurement", "module", "floor", "python twin", "module's own cost", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    print(f"$ {' '.join([os.path.relpath(sys.executable), *sys.argv])}")
    print(f"python {sys.version.split()[0]}, pandas {pd.__version__}, {os.cpu_count()} cpus, "
          f"module {os.path.relpath(kline.__file__)}")
    print(line)
    print("  ".join(str(h).ljust(w) for h, w in zip(header, widths)))
    print(line)
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print(line)


if __name__ == "__main__":
    main()
