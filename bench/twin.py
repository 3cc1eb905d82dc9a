"""Command: kline

Category: Live Market Quotes

The kline command as plain Python, for the benchmark: the statements of the
compiled module in the same order, run by the interpreter. Module-level names
are this module's globals, read at each use; `self.symbol` is read at each
use; the dispatcher awaits its own methods through `self`. It carries none of
the compiled module's argument checks (exact `str`/`list` types, the `dict`
return check): it is what the interpreter alone gives.

It registers under the command word "kline-twin", so importing it leaves the
compiled module's "kline" registration in place.
"""

from __future__ import annotations

import asyncio
import copy
import datetime
import math
import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from ib_async import Contract
from loguru import logger
from parvix.dispatch import DArg
from parvix.frame import printFrame

import pandas as pd

from korvantis.cmds.base import IOp, command
from korvantis.gateway.kline_cache import KlineCache

from korvantis.helpers import *  # noqa: F403  (Future)

PERIOD_MAP = {
    "1m": "1 min",
    "5m": "5 mins",
    "15m": "15 mins",
    "30m": "30 mins",
    "1h": "1 hour",
    "day": "1 day",
    "week": "1 week",
    "month": "1 month",
    "year": "1 month",
    "minute": "1 min",
    "hour": "1 hour",
    "d": "1 day",
    "w": "1 week",
    "m": "1 month",
    "y": "1 month",
    "1d": "1 day",
    "1mo": "1 month",
}

ADJUST_KEYWORDS = {"adj", "forward"}

BAR_SECONDS = {
    "1 secs": 1,
    "1 min": 60,
    "5 mins": 300,
    "15 mins": 900,
    "30 mins": 1800,
    "1 hour": 3600,
    "1 day": 86400,
    "1 week": 604800,
    "1 month": 2592000,
}

PERIOD_DEFAULT_COUNT = {
    "1m": 120,
    "5m": 78,
    "15m": 130,
    "30m": 130,
    "1h": 130,
    "day": 250,
    "week": 156,
    "month": 60,
    "year": 120,
}

DURATION_FACTOR = {"day": 1.4, "week": 1.02}

YF_PERIOD = {
    "1m": "5d",
    "5m": "5d",
    "15m": "1mo",
    "30m": "1mo",
    "1h": "6mo",
    "day": "5y",
    "week": "max",
    "month": "max",
    "year": "max",
}

YF_INTERVAL = {
    "1m": "1m",
    "5m": "5m",
    "15m": "15m",
    "30m": "30m",
    "1h": "60m",
    "day": "1d",
    "week": "1wk",
    "month": "1mo",
    "year": "1mo",
}

_kline_cache = None


def _get_cache():
    global _kline_cache
    if _kline_cache is None:
        _kline_cache = KlineCache()
    return _kline_cache


def _is_date(s: str) -> bool:
    """Check if string looks like a date (YYYY-MM-DD or known keyword)."""
    if s in ("today", "yesterday"):
        return True
    return re.match(r"^\d{4}-\d{2}-\d{2}$", s) is not None


def _is_period(s: str) -> bool:
    """Check if string matches a known period or alias."""
    return s in PERIOD_MAP


def _parse_date(s: str) -> datetime.date:
    """Parse date string to datetime.date. Supports 'today' and 'yesterday'."""
    if s == "today":
        return datetime.datetime.now().date()
    if s == "yesterday":
        return datetime.datetime.now().date() - datetime.timedelta(days=1)
    return datetime.datetime.fromisoformat(s).date()


def _calc_duration(back_days: int) -> str:
    """Calculate IBKR durationStr from number of days.

    IBKR only accepts 'D' requests for ≤365 days,
    else it requires full years of retrieval.
    """
    if back_days <= 365:
        return f"{back_days} D"
    return f"{math.ceil(back_days / 365)} Y"


def _strip_tz(df):
    try:
        df["date"] = df["date"].dt.tz_localize(None)
    except Exception:
        pass
    return df


def _normalize_yfinance_df(hist):
    """Convert yfinance OHLCV DataFrame to unified bar format matching IBKR Bar schema."""
    df = hist.reset_index()
    first = str(df.columns[0])
    df = df.rename(
        columns={first: "date", "Open": "open", "High": "high", "Low": "low", "Close": "close", "Volume": "volume"}
    )
    for dropped in ("Dividends", "Stock Splits"):
        if dropped in df.columns:
            df = df.drop(columns=[dropped])
    df["average"] = df["close"].astype(float)
    df["barCount"] = 1
    try:
        df["date"] = df["date"].dt.tz_localize(None)
    except (AttributeError, TypeError):
        pass
    return df.convert_dtypes()


@command(names=["kline-twin"])
@dataclass
class IOpKline(IOp):
    """Fetch candlestick / OHLCV data via IBKR.

    Modes:
      kline <symbol> [period] [count] [adj]           # Latest N candles
      kline <symbol> <start> [end] [period] [adj]     # History by date range
      kline <symbol> intraday                          # Today's per-minute curve

    Periods: 1m, 5m, 15m, 30m, 1h, day, week, month, year
    Aliases: minute, hour, d, w, m, y, 1d, 1mo
    Count:  number of bars (per-period default: 1m=120, 5m=78, day=250, etc.)
    Adj:    adj (or forward) for split+dividend adjusted price (ADJUSTED_LAST)
            omitted = TRADES (split-adjusted only)
    Start / End: YYYY-MM-DD (end defaults to today)

    Examples:
      kline AAPL day 100
      kline AAPL 5m 200 adj
      kline AAPL 2025-01-01 day
      kline AAPL 2025-01-01 2025-06-01 day
      kline AAPL intraday
    """

    requires_gateway = False

    symbol: str = field(init=False)
    rest: list[str] = field(init=False)

    def argmap(self):
        return [DArg("symbol", convert=str.upper), DArg("*rest")]

    async def run(self) -> dict:
        if not self.symbol:
            logger.error("No symbol provided")
            return {"error": "No symbol provided"}
        rest = self.rest or []

        if not self.state.connected:
            logger.info("[{}] No gateway, using yfinance fallback", self.symbol)
            return await self._run_yfinance(rest)

        try:
            foundSymbol, originalContract = await self.state.positionalQuoteRepopulate(self.symbol)

            if not foundSymbol:
                logger.error("Symbol not found: {}", self.symbol)
                return await self._run_yfinance(rest)

            self.symbol = foundSymbol

            assert originalContract

            if isinstance(originalContract, Future):  # noqa: F405
                contract = copy.copy(originalContract)
                contract.secType = "CONTFUT"
            else:
                contract = originalContract

            if rest and rest[0] == "intraday":
                result = await self._intraday(contract)
            elif rest and _is_date(rest[0]):
                result = await self._history(contract, rest)
            else:
                result = await self._kline(contract, rest)

            if result and "error" not in result:
                result["source"] = "ibkr"
                return result
            logger.warning("[{}] IBKR returned error ({}), falling back to yfinance", self.symbol, result.get("error"))
        except Exception as e:
            logger.warning("[{}] IBKR failed ({}), falling back to yfinance", self.symbol, e)

        return await self._run_yfinance(rest)

    async def _kline(self, contract: Contract, rest: list[str]) -> dict:
        period = "day"
        count = PERIOD_DEFAULT_COUNT.get(period, 100)
        adjust = "none"
        idx = 0
        if idx < len(rest) and _is_period(rest[idx]):
            period = rest[idx]
            count = PERIOD_DEFAULT_COUNT.get(period, 100)
            idx += 1
        if idx < len(rest):
            try:
                count = int(rest[idx])
                idx += 1
            except ValueError:
                pass
        if idx < len(rest):
            adjust = rest[idx]
            idx += 1

        what = "ADJUSTED_LAST" if adjust in ADJUST_KEYWORDS else "TRADES"
        ib_period = PERIOD_MAP[period]
        bar_sec = BAR_SECONDS.get(ib_period, 86400)
        factor = DURATION_FACTOR.get(period, 1.0)
        back_days = math.ceil(count * bar_sec * factor / 86400)
        duration = _calc_duration(back_days)

        cache = _get_cache()
        cache_key = KlineCache.count_key(self.symbol, period, adjust, count)

        cached = cache.get(cache_key)
        if cached is not None:
            logger.info("[{}] kline exact cache hit: {} {} {}", self.symbol, period, count, adjust)
            return {
                "symbol": self.symbol,
                "period": period,
                "count": len(cached),
                "adjust": adjust,
                "bars": cached,
                "cached": True,
            }

        larger = cache.try_larger_count(self.symbol, period, adjust, count)
        if larger is not None:
            logger.info("[{}] kline larger-cache hit: {} {} {}", self.symbol, period, count, adjust)
            cache.set(cache_key, larger)
            return {
                "symbol": self.symbol,
                "period": period,
                "count": len(larger),
                "adjust": adjust,
                "bars": larger,
                "cached": True,
            }

        logger.info(
            "[{}] kline: period={} ({}), count={}, duration={}, what={}",
            self.symbol, period, ib_period, count, duration, what,
        )
        bars = await self.ib.reqHistoricalDataAsync(
            contract,
            endDateTime="",
            durationStr=duration,
            barSizeSetting=ib_period,
            whatToShow=what,
            useRTH=True,
            keepUpToDate=False,
            timeout=60,
        )

        if not bars:
            logger.error("[{}] No data returned", self.symbol)
            return {"error": "No data returned", "symbol": self.symbol}

        kept = bars[-count:]
        df = _strip_tz(pd.DataFrame(kept).convert_dtypes())
        title = f"{self.symbol} {period} ({len(kept)} bars)"
        if adjust in ADJUST_KEYWORDS:
            title += " (adjusted)"

        printFrame(df, title)
        result_bars = df.to_dict(orient="records")
        cache.set(cache_key, result_bars)
        return {
            "symbol": self.symbol,
            "period": period,
            "count": len(result_bars),
            "adjust": adjust,
            "bars": result_bars,
        }

    async def _history(self, contract: Contract, rest: list[str]) -> dict:
        start = _parse_date(rest[0])
        end = None
        period = "day"
        adjust = "none"
        idx = 1
        if idx < len(rest) and _is_date(rest[idx]):
            end = _parse_date(rest[idx])
            idx += 1
        if idx < len(rest) and _is_period(rest[idx]):
            period = rest[idx]
            idx += 1
        if idx < len(rest):
            adjust = rest[idx]
            idx += 1
        if end is None:
            end = datetime.datetime.now().date()
        start_text = str(start)
        end_text = str(end)

        if start >= end:
            logger.error("Start must be before end: {} >= {}", start, end)
            return {"error": "Start must be before end", "start": start_text, "end": end_text}

        what = "ADJUSTED_LAST" if adjust in ADJUST_KEYWORDS else "TRADES"
        ib_period = PERIOD_MAP[period]
        back_days = (end - start).days
        duration = _calc_duration(back_days)

        logger.info(
            "[{}] history: {} \u2192 {}, period={} ({}), duration={}, what={}",
            self.symbol, start, end, period, ib_period, duration, what,
        )

        cache = _get_cache()
        cache_key = KlineCache.range_key(self.symbol, period, adjust, start_text, end_text)

        cached = cache.get(cache_key)
        if cached is not None:
            logger.info("[{}] history cache hit: {}~{} {} {}", self.symbol, start, end, period, adjust)
            return {
                "symbol": self.symbol,
                "period": period,
                "start": start_text,
                "end": end_text,
                "adjust": adjust,
                "bars": cached,
                "cached": True,
            }

        bars = await self.ib.reqHistoricalDataAsync(
            contract,
            endDateTime=end,
            durationStr=duration,
            barSizeSetting=ib_period,
            whatToShow=what,
            useRTH=True,
            keepUpToDate=False,
            timeout=60,
        )

        if not bars:
            logger.error("[{}] No data in range {} \u2192 {}", self.symbol, start, end)
            return {"error": "No data in range", "symbol": self.symbol, "start": start_text, "end": end_text}

        df = _strip_tz(pd.DataFrame(bars).convert_dtypes())
        title = f"{self.symbol} {period} {start_text} ~ {end_text}"
        if adjust in ADJUST_KEYWORDS:
            title += " (adjusted)"

        printFrame(df, title)
        result_bars = df.to_dict(orient="records")
        cache.set(cache_key, result_bars)
        return {
            "symbol": self.symbol,
            "period": period,
            "start": start_text,
            "end": end_text,
            "adjust": adjust,
            "bars": result_bars,
        }

    async def _intraday(self, contract: Contract) -> dict:
        logger.info("[{}] intraday", self.symbol)
        cache = _get_cache()
        cache_key = KlineCache.intraday_key(self.symbol)
        cached = cache.get(cache_key)

        if cached is not None:
            logger.info("[{}] intraday cache hit", self.symbol)
            return {"symbol": self.symbol, "type": "intraday", "bars": cached, "source": "cache"}

        bars = await self.ib.reqHistoricalDataAsync(
            contract,
            endDateTime="",
            durationStr="1 D",
            barSizeSetting="1 min",
            whatToShow="TRADES",
            useRTH=True,
            keepUpToDate=False,
            timeout=60,
        )

        if not bars:
            logger.error("[{}] No intraday data", self.symbol)
            return {"error": "No intraday data", "symbol": self.symbol}

        df = _strip_tz(pd.DataFrame(bars).convert_dtypes())
        title = f"{self.symbol} Intraday"
        printFrame(df, title)
        result_bars = df.to_dict(orient="records")
        cache.set(cache_key, result_bars)
        return {"symbol": self.symbol, "type": "intraday", "bars": result_bars, "source": "ibkr"}

    async def _yf_history(self, **kwargs) -> pd.DataFrame | None:
        def _fetch():
            try:
                import os

                import yfinance

                proxy = os.environ.get("HTTPS_PROXY")
                if proxy:
                    yfinance.config.network.proxy = {"https": proxy, "http": proxy}
                ticker = yfinance.Ticker(self.symbol)
                return ticker.history(**kwargs)
            except Exception as e:
                logger.error("[{}] yfinance fetch failed: {}", self.symbol, e)
                return None

        return await asyncio.to_thread(_fetch)

    async def _run_yfinance(self, rest: list[str]) -> dict:
        """Dispatch kline query to yfinance based on arg pattern."""
        logger.info("[{}] yfinance fallback: rest={}", self.symbol, rest)
        if rest and rest[0] == "intraday":
            return await self._intraday_yfinance()
        if rest and _is_date(rest[0]):
            return await self._history_yfinance(rest)
        return await self._kline_yfinance(rest)

    async def _kline_yfinance(self, rest: list[str]) -> dict:
        """Candlestick data via yfinance (latest N bars)."""
        period = "day"
        count = PERIOD_DEFAULT_COUNT.get(period, 100)
        adjust = "none"
        idx = 0
        if idx < len(rest) and _is_period(rest[idx]):
            period = rest[idx]
            count = PERIOD_DEFAULT_COUNT.get(period, 100)
            idx += 1
        if idx < len(rest):
            try:
                count = int(rest[idx])
                idx += 1
            except ValueError:
                pass
        if idx < len(rest):
            adjust = rest[idx]
            idx += 1

        cache = _get_cache()
        cache_key = KlineCache.count_key(self.symbol, period, adjust, count)

        cached = cache.get(cache_key)
        if cached is not None:
            return {
                "symbol": self.symbol,
                "period": period,
                "count": len(cached),
                "adjust": adjust,
                "bars": cached,
                "cached": True,
            }

        larger = cache.try_larger_count(self.symbol, period, adjust, count)
        if larger is not None:
            cache.set(cache_key, larger)
            return {
                "symbol": self.symbol,
                "period": period,
                "count": len(larger),
                "adjust": adjust,
                "bars": larger,
                "cached": True,
            }

        yf_period = YF_PERIOD.get(period, "1y")
        yf_interval = YF_INTERVAL.get(period, "1d")
        yf_adjust = adjust in ADJUST_KEYWORDS

        logger.info(
            "[{}] yfinance kline: period={}, interval={}, count={}, adjust={}",
            self.symbol, yf_period, yf_interval, count, yf_adjust,
        )
        hist = await self._yf_history(period=yf_period, interval=yf_interval, auto_adjust=yf_adjust)

        if hist is None or hist.empty:
            logger.error("[{}] yfinance returned no data", self.symbol)
            return {"error": "No data returned", "symbol": self.symbol}

        df = _normalize_yfinance_df(hist)
        bars = df.to_dict(orient="records")[-count:]
        title = f"{self.symbol} {period} ({len(bars)} bars) [yfinance]"
        printFrame(df.iloc[-count:], title)
        cache.set(cache_key, bars)
        return {
            "symbol": self.symbol,
            "period": period,
            "count": len(bars),
            "adjust": adjust,
            "bars": bars,
            "source": "yfinance",
        }

    async def _history_yfinance(self, rest: list[str]) -> dict:
        """Historical data via yfinance (date range)."""
        start = _parse_date(rest[0])
        end = None
        period = "day"
        adjust = "none"
        idx = 1
        if idx < len(rest) and _is_date(rest[idx]):
            end = _parse_date(rest[idx])
            idx += 1
        if idx < len(rest) and _is_period(rest[idx]):
            period = rest[idx]
            idx += 1
        if idx < len(rest):
            adjust = rest[idx]
            idx += 1
        if end is None:
            end = datetime.datetime.now().date()
        start_text = str(start)
        end_text = str(end)

        if start >= end:
            return {"error": "Start must be before end", "start": start_text, "end": end_text}

        cache = _get_cache()
        cache_key = KlineCache.range_key(self.symbol, period, adjust, start_text, end_text)
        cached = cache.get(cache_key)
        if cached is not None:
            return {
                "symbol": self.symbol,
                "period": period,
                "start": start_text,
                "end": end_text,
                "adjust": adjust,
                "bars": cached,
                "cached": True,
            }

        yf_interval = YF_INTERVAL.get(period, "1d")
        yf_adjust = adjust in ADJUST_KEYWORDS

        logger.info(
            "[{}] yfinance history: {} \u2192 {}, interval={}, adjust={}",
            self.symbol, start, end, yf_interval, yf_adjust,
        )
        hist = await self._yf_history(start=start, end=end, interval=yf_interval, auto_adjust=yf_adjust)

        if hist is None or hist.empty:
            return {"error": "No data in range", "symbol": self.symbol, "start": start_text, "end": end_text}

        df = _normalize_yfinance_df(hist)
        bars = df.to_dict(orient="records")
        title = f"{self.symbol} {period} {start_text} ~ {end_text} [yfinance]"
        printFrame(df, title)
        cache.set(cache_key, bars)
        return {
            "symbol": self.symbol,
            "period": period,
            "start": start_text,
            "end": end_text,
            "adjust": adjust,
            "bars": bars,
            "source": "yfinance",
        }

    async def _intraday_yfinance(self) -> dict:
        """Intraday data via yfinance."""
        logger.info("[{}] yfinance intraday", self.symbol)
        cache = _get_cache()
        cache_key = KlineCache.intraday_key(self.symbol)
        cached = cache.get(cache_key)

        if cached is not None:
            logger.info("[{}] intraday cache hit (yfinance path)", self.symbol)
            return {"symbol": self.symbol, "type": "intraday", "bars": cached, "source": "cache"}

        hist = await self._yf_history(period="1d", interval="1m", auto_adjust=False)

        if hist is None or hist.empty:
            return {"error": "No intraday data", "symbol": self.symbol}

        df = _normalize_yfinance_df(hist)
        bars = df.to_dict(orient="records")
        cache.set(cache_key, bars)
        title = f"{self.symbol} Intraday [yfinance]"
        printFrame(df, title)
        return {"symbol": self.symbol, "type": "intraday", "bars": bars, "source": "yfinance"}


__test__ = {}
