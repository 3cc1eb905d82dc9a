"""The Yahoo Finance fetch `IOpKline._yf_history`.

The real yfinance library is loaded; only its `Ticker` is replaced (the
`yahoo` fixture) where a test must not reach the network. The one test that
runs the real `Ticker` points the proxy at a closed local port, so the request
fails at once without leaving the machine.
"""

from __future__ import annotations

import asyncio
import contextvars
import datetime as dt
import socket
import sys
import threading
import time

import pandas as pd
import pytest
import yfinance

from conftest import FakeIB, FakeState, daily_bars, kline, make_command, run, yahoo_frame


@pytest.fixture(autouse=True)
def library_proxy(monkeypatch):
    """No proxy in the environment to begin with; the library's setting comes back after."""
    for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
        monkeypatch.delenv(name, raising=False)
    config = yfinance.config
    saved = config.network.proxy
    yield
    config.network.proxy = saved


@pytest.fixture
def ticker_log(yahoo, monkeypatch):
    """Wraps the fake Ticker: records (symbol, proxy setting, thread) when a ticker is made."""
    made = []

    def make(symbol):
        made.append((symbol, yfinance.config.network.proxy, threading.get_ident()))
        return yahoo(symbol)

    monkeypatch.setattr(yfinance, "Ticker", make)
    return made


def fetch(obj, **kwargs):
    return run(obj._yf_history(**kwargs))


# ---- what reaches history ----


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({}, id="no-keywords"),
        pytest.param({"period": "5y", "interval": "1d", "auto_adjust": False}, id="count-mode"),
        pytest.param(
            {"start": dt.date(2025, 1, 1), "end": dt.date(2025, 6, 1), "interval": "1d", "auto_adjust": True},
            id="range-mode",
        ),
        pytest.param({"period": "1d", "interval": "1m", "auto_adjust": False}, id="intraday-mode"),
        pytest.param({"auto_adjust": True, "interval": "60m", "end": dt.date(2025, 3, 1)}, id="unusual-order"),
    ],
)
def test_keywords_reach_history_in_callers_order_unchanged(yahoo, kwargs):
    frame = yahoo_frame(3)
    yahoo.answer = frame
    obj = make_command("MSFT")

    answer = fetch(obj, **kwargs)

    assert answer is frame
    assert len(yahoo.calls) == 1
    symbol, got = yahoo.calls[0]
    assert symbol == "MSFT"
    assert list(got.items()) == list(kwargs.items())
    for name, value in kwargs.items():
        assert got[name] is value  # dates stay date objects, bools stay bools


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(pd.DataFrame(), id="empty-frame"),
        pytest.param(yahoo_frame(2), id="frame"),
        pytest.param(None, id="none"),
        pytest.param("not a frame", id="other-object"),
    ],
)
def test_answer_of_history_returned_as_is_without_log(yahoo, logs, answer):
    yahoo.answer = answer

    assert fetch(make_command()) is answer
    assert logs.records == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda obj: kline.IOpKline._yf_history(obj, 1), id="class-two-positionals"),
        pytest.param(lambda obj: obj._yf_history(1), id="bound-one-extra"),
        pytest.param(lambda obj: obj._yf_history(1, period="1d"), id="extra-with-keywords"),
        pytest.param(lambda obj: kline.IOpKline._yf_history(), id="no-self"),
    ],
)
def test_positional_arguments_rejected_at_the_call(yahoo, logs, call):
    obj = make_command()
    with pytest.raises(TypeError):
        call(obj)
    assert yahoo.calls == []
    assert logs.records == []


# ---- proxy ----


@pytest.mark.parametrize("value", ["http://127.0.0.1:3128", "socks5://user:pw@127.0.0.1:1080"])
@pytest.mark.parametrize("before", [None, {"https": "http://old:1"}], ids=["was-none", "was-dict"])
def test_proxy_set_as_new_mapping_before_ticker_is_made(ticker_log, monkeypatch, value, before):
    yfinance.config.network.proxy = before
    snapshot = None if before is None else dict(before)
    monkeypatch.setenv("HTTPS_PROXY", value)

    fetch(make_command())

    (_, seen, _), = ticker_log
    assert seen == {"https": value, "http": value}
    assert list(seen) == ["https", "http"]
    assert seen is not before
    assert yfinance.config.network.proxy is seen
    if before is not None:
        assert before == snapshot  # the old mapping is not edited in place


@pytest.mark.parametrize(
    "env",
    [
        pytest.param({}, id="unset"),
        pytest.param({"HTTPS_PROXY": ""}, id="empty"),
        pytest.param({"https_proxy": "http://127.0.0.1:3128"}, id="lower-case-name"),
        pytest.param({"HTTP_PROXY": "http://127.0.0.1:3128"}, id="http-variable"),
    ],
)
@pytest.mark.parametrize("before", [None, {"https": "http://old:1", "http": "http://old:1"}], ids=["was-none", "was-dict"])
def test_proxy_setting_left_alone_without_https_proxy(ticker_log, monkeypatch, env, before):
    yfinance.config.network.proxy = before
    for name, value in env.items():
        monkeypatch.setenv(name, value)

    fetch(make_command())

    assert ticker_log[0][1] is before
    assert yfinance.config.network.proxy is before


def test_proxy_of_earlier_fetch_stays_after_variable_removed(ticker_log, monkeypatch):
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:3128")
    obj = make_command()
    fetch(obj)
    first = yfinance.config.network.proxy

    monkeypatch.delenv("HTTPS_PROXY")
    fetch(obj)

    assert ticker_log[1][1] is first
    assert yfinance.config.network.proxy == {"https": "http://127.0.0.1:3128", "http": "http://127.0.0.1:3128"}


def test_proxy_replaced_by_later_value(ticker_log, monkeypatch):
    obj = make_command()
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:1111")
    fetch(obj)
    first = yfinance.config.network.proxy
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:2222")
    fetch(obj)

    second = yfinance.config.network.proxy
    assert second == {"https": "http://127.0.0.1:2222", "http": "http://127.0.0.1:2222"}
    assert first == {"https": "http://127.0.0.1:1111", "http": "http://127.0.0.1:1111"}
    assert second is not first


# ---- failures ----


class OddError(Exception):
    def __str__(self):
        return "odd <text>"


FAILURES = [
    pytest.param(ValueError("boom"), id="ValueError"),
    pytest.param(ConnectionError("connection reset by peer"), id="ConnectionError"),
    pytest.param(KeyError("chart"), id="KeyError"),
    pytest.param(RuntimeError(), id="no-message"),
    pytest.param(OddError(), id="own-str"),
]


@pytest.mark.parametrize("exc", FAILURES)
def test_history_failure_logged_and_answered_none(yahoo, logs, exc):
    yahoo.answer = exc

    assert fetch(make_command("MSFT"), period="1d") is None
    assert logs.lines == [("error", f"[MSFT] yfinance fetch failed: {exc}")]


@pytest.mark.parametrize("exc", FAILURES)
def test_ticker_failure_logged_and_answered_none(monkeypatch, logs, exc):
    def broken(symbol):
        raise exc

    monkeypatch.setattr(yfinance, "Ticker", broken)

    assert fetch(make_command("MSFT")) is None
    assert logs.lines == [("error", f"[MSFT] yfinance fetch failed: {exc}")]


def import_error_text():
    try:
        import yfinance as _  # noqa: F401
    except ImportError as exc:
        return str(exc)
    raise AssertionError("yfinance imported although blocked")


def test_missing_library_fails_each_fetch_and_spares_broker_path(monkeypatch, logs, yahoo):
    monkeypatch.setitem(sys.modules, "yfinance", None)
    text = import_error_text()
    assert "yfinance" in text
    obj = make_command("AAPL")

    assert fetch(obj, period="1d") is None
    assert fetch(obj) is None
    assert logs.lines == [("error", f"[AAPL] yfinance fetch failed: {text}")] * 2

    # the fallback as a whole ends in its no-data result
    logs.records.clear()
    result = run(make_command("AAPL", ["day", "5"], FakeState(connected=False)).run())
    assert result == {"error": "No data returned", "symbol": "AAPL"}
    assert ("error", f"[AAPL] yfinance fetch failed: {text}") in logs.lines

    # the broker path does not need the library
    ib = FakeIB(daily_bars(10))
    result = run(make_command("AAPL", ["day", "5"], FakeState(), ib).run())
    assert result["source"] == "ibkr"
    assert result["count"] == 5
    assert len(ib.calls) == 1

    # each fetch imports again: once the library is back, fetches work
    frame = yahoo_frame(2)
    yahoo.answer = frame
    monkeypatch.setitem(sys.modules, "yfinance", yfinance)
    assert fetch(obj) is frame


class NoNetworkConfig:
    """A library configuration without the `network` section."""


@pytest.mark.parametrize("proxy, fails", [("http://127.0.0.1:3128", True), ("", False), (None, False)])
def test_failing_proxy_assignment_is_a_failed_fetch(yahoo, logs, monkeypatch, proxy, fails):
    yahoo.answer = yahoo_frame(1)
    monkeypatch.setattr(yfinance, "config", NoNetworkConfig())
    if proxy is not None:
        monkeypatch.setenv("HTTPS_PROXY", proxy)
    text = None
    try:
        NoNetworkConfig().network
    except AttributeError as exc:
        text = str(exc)

    answer = fetch(make_command("AAPL"))

    if fails:
        assert answer is None
        assert yahoo.calls == []
        assert logs.lines == [("error", f"[AAPL] yfinance fetch failed: {text}")]
    else:
        assert answer is yahoo.answer
        assert logs.records == []


class BrokenLogger:
    def error(self, fmt, *args):
        raise LookupError("log sink closed")


def test_failure_of_the_handler_propagates(yahoo, monkeypatch):
    yahoo.answer = RuntimeError("offline")
    monkeypatch.setattr(kline, "logger", BrokenLogger())

    with pytest.raises(LookupError, match="log sink closed"):
        fetch(make_command("AAPL"))


class Halt(BaseException):
    pass


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, Halt])
def test_base_exception_propagates_out_of_awaited_fetch(yahoo, logs, exc_type):
    yahoo.answer = exc_type("stop")
    obj = make_command()

    async def main():
        try:
            await obj._yf_history(period="1d")
        except exc_type as exc:
            return exc
        return None

    caught = run(main())
    assert isinstance(caught, exc_type)
    assert logs.records == []


# ---- worker thread ----


class ThreadLogger:
    """Logger stand-in that also notes the thread of each call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        def log(fmt, *args):
            self.calls.append((level, fmt.format(*args), threading.get_ident()))

        return log


def test_fetch_runs_on_worker_thread_with_callers_context(ticker_log, yahoo, monkeypatch):
    var = contextvars.ContextVar("request", default=None)
    seen = {}

    def history(symbol, kwargs):
        seen["thread"] = threading.get_ident()
        seen["var"] = var.get()
        raise RuntimeError("offline")

    yahoo.answer = history
    log = ThreadLogger()
    monkeypatch.setattr(kline, "logger", log)
    obj = make_command()

    async def main():
        var.set("kline-42")
        return threading.get_ident(), await obj._yf_history(period="1d")

    loop_thread, answer = run(main())

    assert answer is None
    assert seen["thread"] != loop_thread
    assert ticker_log[0][2] == seen["thread"]  # the ticker is made on the worker thread too
    assert seen["var"] == "kline-42"
    assert [(lv, text) for lv, text, _ in log.calls] == [("error", "[AAPL] yfinance fetch failed: offline")]
    assert log.calls[0][2] == seen["thread"]  # the failure is logged from the worker thread


def slow_history(delay, done=None):
    def history(symbol, kwargs):
        time.sleep(delay)
        if done is not None:
            done.set()
        return yahoo_frame(1)

    return history


def test_event_loop_keeps_running_while_history_blocks(yahoo):
    yahoo.answer = slow_history(0.3)
    obj = make_command()

    async def main():
        ticks = 0
        stop = asyncio.Event()

        async def tick():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(tick())
        frame = await obj._yf_history(period="1d")
        stop.set()
        await task
        return ticks, frame

    ticks, frame = run(main())
    assert not frame.empty
    assert ticks >= 5


def test_fetches_in_flight_overlap(yahoo):
    yahoo.answer = slow_history(0.3)
    objs = [make_command(sym) for sym in ("AAPL", "MSFT", "IBM")]

    async def main():
        started = time.monotonic()
        frames = await asyncio.gather(*(o._yf_history(period="1d") for o in objs))
        return time.monotonic() - started, frames

    elapsed, frames = run(main())
    assert len(frames) == 3
    assert sorted(sym for sym, _ in yahoo.calls) == ["AAPL", "IBM", "MSFT"]
    assert elapsed < 0.75  # three 0.3 s requests side by side, not one after another


def test_cancelled_wait_raises_while_thread_runs_to_its_end(yahoo, logs):
    started = threading.Event()
    finished = threading.Event()

    def history(symbol, kwargs):
        started.set()
        time.sleep(0.3)
        finished.set()
        raise RuntimeError("late failure")

    yahoo.answer = history
    obj = make_command()

    async def main():
        task = asyncio.create_task(obj._yf_history(period="1d"))
        while not started.is_set():
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        finished_at_cancel = finished.is_set()
        lines_at_cancel = list(logs.lines)
        # joins the worker threads: the fetch is over once this returns
        await asyncio.wait_for(asyncio.get_running_loop().shutdown_default_executor(), 5)
        return finished_at_cancel, lines_at_cancel

    finished_at_cancel, lines_at_cancel = run(main())
    assert not finished_at_cancel
    assert lines_at_cancel == []
    assert finished.is_set()
    assert logs.lines == [("error", "[AAPL] yfinance fetch failed: late failure")]


# ---- the real library, no network ----


@pytest.fixture
def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return port


@pytest.fixture
def no_retries():
    saved = yfinance.config.network.retries
    yfinance.config.network.retries = 0
    yield
    yfinance.config.network.retries = saved


@pytest.mark.timeout(30)
def test_real_library_without_network_gives_no_data_result(monkeypatch, logs, closed_port, no_retries):
    proxy = f"http://127.0.0.1:{closed_port}"
    monkeypatch.setenv("HTTPS_PROXY", proxy)
    obj = make_command("AAPL", ["day", "5"], FakeState(connected=False))

    started = time.monotonic()
    result = run(asyncio.wait_for(obj.run(), 20))
    elapsed = time.monotonic() - started

    assert result == {"error": "No data returned", "symbol": "AAPL"}
    assert yfinance.config.network.proxy == {"https": proxy, "http": proxy}
    errors = logs.texts("error")
    assert errors[-1] == "[AAPL] yfinance returned no data"
    # the request either raised (and was logged by the fetch) or answered an empty frame
    assert all(text.startswith("[AAPL] yfinance fetch failed: ") for text in errors[:-1])
    assert elapsed < 15
