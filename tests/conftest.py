"""Fakes at the edge of the network, shared by the command's tests.

Real pandas, ib_async and loguru objects everywhere; fakes only where the
command would reach a broker or Yahoo Finance: a fake `ib` whose
`reqHistoricalDataAsync` answers recorded bars, a fake client state, and a
fake `yfinance.Ticker` answering frames shaped as Yahoo's.
"""

from __future__ import annotations

import asyncio
import datetime as dt
import importlib
import sys
import zoneinfo

import pandas as pd
import pytest
from ib_async import BarData, Stock

kline = importlib.import_module("korvantis.cmds.quotes.kline")


# ---- order of the run ----


def pytest_collection_modifyitems(items):
    """Tests that declare a long timeout start first, so that in parallel runs
    the long ones overlap instead of ending the run one after another."""

    def timeout(item):
        marker = item.get_closest_marker("timeout")
        return -(marker.args[0] if marker and marker.args else 0)

    items.sort(key=timeout)


# ---- recorders rebound on the module ----


class LogRecorder:
    """Stands in for loguru's logger: records (level, format, args)."""

    def __init__(self):
        self.records = []

    def _record(self, level):
        def log(fmt, *args):
            self.records.append((level, fmt, args))

        return log

    def __getattr__(self, level):
        if level in ("debug", "info", "warning", "error", "critical", "exception"):
            return self._record(level)
        raise AttributeError(level)

    @property
    def lines(self):
        """(level, text) with the placeholders filled as loguru fills them."""
        return [(level, fmt.format(*args)) for level, fmt, args in self.records]

    def texts(self, level=None):
        return [text for lv, text in self.lines if level is None or lv == level]


class PrintRecorder:
    """Stands in for printFrame: records (frame, title), and the exception being handled at the call."""

    def __init__(self):
        self.calls = []
        self.handled = []
        self.fail = None

    def __call__(self, df, title):
        self.calls.append((df, title))
        self.handled.append(sys.exception())
        if self.fail is not None:
            raise self.fail

    @property
    def titles(self):
        return [title for _, title in self.calls]


@pytest.fixture
def logs(monkeypatch):
    rec = LogRecorder()
    monkeypatch.setattr(kline, "logger", rec)
    return rec


@pytest.fixture
def printed(monkeypatch):
    rec = PrintRecorder()
    monkeypatch.setattr(kline, "printFrame", rec)
    return rec


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    """Every test starts with no process-wide cache; the old one comes back after."""
    monkeypatch.setattr(kline, "_kline_cache", None)
    yield


@pytest.fixture
def cache():
    """The process-wide cache the command will use."""
    return kline._get_cache()


# ---- bars ----


def daily_bars(n, start=dt.date(2024, 1, 2)):
    """Real ib_async bars stamped with calendar dates."""
    return [
        BarData(
            date=start + dt.timedelta(days=i),
            open=100.0 + i,
            high=101.0 + i,
            low=99.0 + i,
            close=100.5 + i,
            volume=1000.0 + i,
            average=100.2 + i,
            barCount=10 + i,
        )
        for i in range(n)
    ]


def minute_bars(n, tz="US/Eastern", day=dt.date(2025, 1, 2)):
    """Real ib_async bars stamped with time-zone-aware date-times from 09:30."""
    zone = zoneinfo.ZoneInfo(tz)
    first = dt.datetime(day.year, day.month, day.day, 9, 30, tzinfo=zone)
    return [
        BarData(
            date=first + dt.timedelta(minutes=i),
            open=50.0 + i,
            high=51.0 + i,
            low=49.0 + i,
            close=50.5 + i,
            volume=10.0 + i,
            average=50.2 + i,
            barCount=3,
        )
        for i in range(n)
    ]


def yahoo_frame(n, tz="America/New_York", start="2025-01-02 09:30", freq="1min", extra=()):
    """A frame shaped as yfinance's history(): tz-aware DatetimeIndex and its columns."""
    index = pd.date_range(start, periods=n, freq=freq, tz=tz, name="Datetime" if "min" in freq else "Date")
    data = {
        "Open": [10.0 + i for i in range(n)],
        "High": [11.0 + i for i in range(n)],
        "Low": [9.0 + i for i in range(n)],
        "Close": [10.5 + i for i in range(n)],
        "Volume": [100 + i for i in range(n)],
        "Dividends": [0.0] * n,
        "Stock Splits": [0.0] * n,
    }
    for name in extra:
        data[name] = [0.0] * n
    return pd.DataFrame(data, index=index)


# ---- the client's side ----


class FakeIB:
    """The broker client: records each historical request, answers what it is told.

    `answer` is the value to return, an exception instance to raise, or a
    callable (args, kwargs) -> value.
    """

    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    async def reqHistoricalDataAsync(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        answer = self.answer
        if callable(answer):
            answer = answer(args, kwargs)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class FakeState:
    """The application state: a connected flag and the symbol resolver.

    `resolve` is the resolver's answer, an exception instance to raise, or a
    callable symbol -> answer; by default the symbol resolves to itself with
    a stock contract.
    """

    def __init__(self, connected=True, resolve=None):
        self.connected = connected
        self.resolve = resolve
        self.asked = []

    async def positionalQuoteRepopulate(self, symbol):
        self.asked.append(symbol)
        answer = self.resolve
        if answer is None:
            return symbol, Stock(symbol, "SMART", "USD")
        if callable(answer):
            answer = answer(symbol)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def make_command(symbol="AAPL", rest=None, state=None, ib=None):
    """An IOpKline with its fields set the way the client sets them."""
    obj = kline.IOpKline()
    obj.symbol = symbol
    obj.rest = [] if rest is None else rest
    obj.state = FakeState() if state is None else state
    obj.ib = FakeIB() if ib is None else ib
    return obj


class FakeTicker:
    """Stands in for yfinance.Ticker; the factory records symbols and history() keywords."""

    def __init__(self, factory, symbol):
        self.factory = factory
        self.symbol = symbol

    def history(self, **kwargs):
        self.factory.calls.append((self.symbol, kwargs))
        answer = self.factory.answer
        if callable(answer):
            answer = answer(self.symbol, kwargs)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class TickerFactory:
    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    def __call__(self, symbol):
        return FakeTicker(self, symbol)


@pytest.fixture
def yahoo(monkeypatch):
    """Replaces the real yfinance.Ticker with a recording fake (answer: an empty frame)."""
    import yfinance

    factory = TickerFactory(pd.DataFrame())
    monkeypatch.setattr(yfinance, "Ticker", factory)
    return factory


def run(coro):
    return asyncio.run(coro)
