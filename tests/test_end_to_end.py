"""The kline command end to end: the real ib_async client against the fake gateway.

Nothing is faked above the socket: `run()` talks to a real `ib_async.IB`
connected to `FakeGateway` on 127.0.0.1, and the command-line entry runs as a
subprocess against a gateway served from a thread of this process. Only Yahoo
Finance is kept off the network: in-process through the `yahoo` fixture, in a
subprocess through a dead proxy.
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime as dt
import os
import socket
import subprocess
import sys
import time

import pytest
from ib_async import IB

from conftest import kline, run, yahoo_frame
from fakegw import EXCHANGE_TZ, FakeGateway, bar_prices, conid_for, served
from korvantis.state import AppState

pytestmark = pytest.mark.timeout(30)

ET = EXCHANGE_TZ
# Wednesday 4 June 2025, half an hour after the close: a whole session lies behind.
NOW = dt.datetime(2025, 6, 4, 16, 30, tzinfo=ET)
BAR_KEYS = ["date", "open", "high", "low", "close", "volume", "average", "barCount"]
BOUND = 20  # seconds any one fast scenario may take


# ---- harness ----


@contextlib.asynccontextmanager
async def session(gw=None, clientId=21):
    """A started gateway and a real IB client connected to it."""
    async with (gw or FakeGateway(now=NOW)) as gw:
        ib = IB()
        await ib.connectAsync(gw.host, gw.port, clientId=clientId, timeout=5)
        try:
            yield gw, ib
        finally:
            ib.disconnect()


def command(ib, symbol, rest):
    """An IOpKline wired to the real client state, as the client wires it."""
    obj = kline.IOpKline()
    obj.symbol = symbol
    obj.rest = rest
    obj.state = AppState(ib)
    obj.ib = ib
    return obj


def bounded(coro, seconds=BOUND):
    return run(asyncio.wait_for(coro, seconds))


async def eventually(predicate, within=2.0):
    deadline = time.monotonic() + within
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True


def wire(request):
    """The request fields that the command chooses."""
    keys = ("symbol", "secType", "exchange", "currency", "endDateTime", "durationStr",
            "barSizeSetting", "whatToShow", "useRTH", "keepUpToDate")
    return {k: request[k] for k in keys}


def ib_date_end(day):
    """How ib_async writes a calendar-date end: 23:59:59 local time, in UTC."""
    local = dt.datetime(day.year, day.month, day.day, 23, 59, 59)
    return local.astimezone(dt.timezone.utc).strftime("%Y%m%d %H:%M:%S UTC")


@pytest.fixture
def local_zone(monkeypatch):
    """Switch the process's local time zone for the duration of a test."""

    def use(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield use
    monkeypatch.undo()
    time.tzset()


def yahoo_answer(symbol, kwargs):
    """A Yahoo-shaped frame matching the interval asked for."""
    if kwargs.get("interval") == "1m":
        return yahoo_frame(12, start="2025-06-04 09:30", freq="1min")
    return yahoo_frame(7, start="2025-05-26", freq="D")


@pytest.fixture
def yahoo_up(yahoo):
    yahoo.answer = yahoo_answer
    return yahoo


# The three modes: the words, what reaches the wire, what Yahoo is asked.
MODES = [
    pytest.param(
        ["day", "100"],
        dict(durationStr="140 D", barSizeSetting="1 day", endDateTime=""),
        dict(period="5y", interval="1d", auto_adjust=False),
        id="count",
    ),
    pytest.param(
        ["2025-01-01", "2025-06-01", "day"],
        dict(durationStr="151 D", barSizeSetting="1 day",
             endDateTime=ib_date_end(dt.date(2025, 6, 1))),
        dict(start=dt.date(2025, 1, 1), end=dt.date(2025, 6, 1), interval="1d",
             auto_adjust=False),
        id="range",
    ),
    pytest.param(
        ["intraday"],
        dict(durationStr="1 D", barSizeSetting="1 min", endDateTime=""),
        dict(period="1d", interval="1m", auto_adjust=False),
        id="intraday",
    ),
]


def yahoo_rows(kwargs):
    return len(yahoo_answer("", kwargs))


# ---- broker path through run() ----


def test_latest_bars_come_from_the_gateway(printed, yahoo):
    async def body():
        async with session() as (gw, ib):
            return gw, await command(ib, "AAPL", ["day", "100"]).run()

    gw, result = bounded(body())

    assert list(result) == ["symbol", "period", "count", "adjust", "bars", "source"]
    assert (result["symbol"], result["period"], result["count"], result["adjust"],
            result["source"]) == ("AAPL", "day", 100, "none", "ibkr")
    [req] = gw.requests
    assert wire(req) == dict(
        symbol="AAPL", secType="STK", exchange="SMART", currency="USD", endDateTime="",
        durationStr="140 D", barSizeSetting="1 day", whatToShow="TRADES", useRTH=True,
        keepUpToDate=False,
    )
    assert req["conId"] == conid_for("AAPL")  # the contract qualified through ib_async
    assert yahoo.calls == []

    bars = result["bars"]
    assert len(bars) == 100 and all(list(b) == BAR_KEYS for b in bars)
    # ib_async's BarData dates: plain calendar dates, ascending, last session = 4 June
    assert all(type(b["date"]) is dt.date for b in bars)
    assert [b["date"] for b in bars] == sorted({b["date"] for b in bars})
    assert bars[-1]["date"] == dt.date(2025, 6, 4)
    # the last 100 of the 150 bars the gateway sent
    prices = bar_prices("AAPL", 150)[50:]
    assert [(b["open"], b["close"], b["volume"], b["barCount"]) for b in bars] == [
        (p[0], p[3], p[4], p[6]) for p in prices
    ]
    assert printed.titles == ["AAPL day (100 bars)"]
    assert printed.calls[0][0].shape == (100, 8)


@pytest.mark.parametrize(
    "rest, duration, bar_size, what, count",
    [
        ([], "350 D", "1 day", "TRADES", 150),  # 250 asked, 150 sent
        (["week", "10"], "72 D", "1 week", "TRADES", 10),
        (["5m", "78", "adj"], "1 D", "5 mins", "ADJUSTED_LAST", 78),
        (["1h", "130", "forward"], "6 D", "1 hour", "ADJUSTED_LAST", 130),
        (["month", "24"], "2 Y", "1 month", "TRADES", 24),
        (["d", "20"], "20 D", "1 day", "TRADES", 20),
    ],
    ids=["no words", "week 10", "5m 78 adj", "1h 130 forward", "month 24", "d 20"],
)
def test_count_words_on_the_wire(printed, yahoo, rest, duration, bar_size, what, count):
    async def body():
        async with session() as (gw, ib):
            return gw, await command(ib, "MSFT", rest).run()

    gw, result = bounded(body())

    [req] = gw.requests
    assert (req["durationStr"], req["barSizeSetting"], req["whatToShow"],
            req["useRTH"], req["endDateTime"]) == (duration, bar_size, what, True, "")
    assert result["source"] == "ibkr" and result["count"] == count
    assert len(result["bars"]) == count
    assert yahoo.calls == []


def test_repeated_request_stays_off_the_wire(printed, yahoo):
    async def body():
        async with session() as (gw, ib):
            first = await command(ib, "AAPL", ["day", "100"]).run()
            again = await command(ib, "AAPL", ["day", "100"]).run()
            fewer = await command(ib, "AAPL", ["day", "40"]).run()
            return gw, first, again, fewer

    gw, first, again, fewer = bounded(body())

    assert len(gw.requests) == 1
    assert again["bars"] is first["bars"]
    assert (again["cached"], again["source"]) == (True, "ibkr")
    assert list(again) == ["symbol", "period", "count", "adjust", "bars", "cached", "source"]
    assert fewer["bars"] == first["bars"][-40:]
    assert (fewer["count"], fewer["cached"], fewer["source"]) == (40, True, "ibkr")
    assert printed.titles == ["AAPL day (100 bars)"]


@pytest.mark.parametrize(
    "rest, duration, bar_size, what, end",
    [
        (["2025-01-01", "2025-06-01", "day"], "151 D", "1 day", "TRADES", dt.date(2025, 6, 1)),
        (["2024-01-01", "2025-06-01", "day"], "2 Y", "1 day", "TRADES", dt.date(2025, 6, 1)),
        (["2024-06-01", "2025-06-01", "week"], "365 D", "1 week", "TRADES", dt.date(2025, 6, 1)),
        (["2024-05-31", "2025-06-01", "w", "adj"], "2 Y", "1 week", "ADJUSTED_LAST",
         dt.date(2025, 6, 1)),
        (["2025-03-03", "2025-05-02", "1h"], "60 D", "1 hour", "TRADES", dt.date(2025, 5, 2)),
    ],
    ids=["151 days", "517 days", "365 days", "366 days adj", "60 days hourly"],
)
def test_date_range_on_the_wire(printed, yahoo, rest, duration, bar_size, what, end):
    async def body():
        async with session() as (gw, ib):
            return gw, await command(ib, "AAPL", rest).run()

    gw, result = bounded(body())

    [req] = gw.requests
    assert (req["durationStr"], req["barSizeSetting"], req["whatToShow"], req["useRTH"],
            req["keepUpToDate"]) == (duration, bar_size, what, True, False)
    # the end date goes as a date: ib_async makes it 23:59:59 local time in UTC
    assert req["endDateTime"] == ib_date_end(end)
    assert req["endDateTime"].endswith(" UTC")
    assert list(result) == ["symbol", "period", "start", "end", "adjust", "bars", "source"]
    assert (result["start"], result["end"], result["source"]) == (rest[0], rest[1], "ibkr")
    assert len(result["bars"]) == 150
    assert yahoo.calls == []


@pytest.mark.parametrize(
    "zone, expected",
    [
        ("UTC", "20250601 23:59:59 UTC"),
        ("America/Los_Angeles", "20250602 06:59:59 UTC"),  # the next day in UTC
        ("Asia/Tokyo", "20250601 14:59:59 UTC"),
    ],
)
def test_range_end_follows_local_zone(printed, yahoo, local_zone, zone, expected):
    local_zone(zone)

    async def body():
        async with session() as (gw, ib):
            return gw, await command(ib, "AAPL", ["2025-05-01", "2025-06-01", "day"]).run()

    gw, result = bounded(body())

    assert ib_date_end(dt.date(2025, 6, 1)) == expected
    assert gw.requests[0]["endDateTime"] == expected
    assert gw.requests[0]["durationStr"] == "31 D"
    assert result["end"] == "2025-06-01" and result["source"] == "ibkr"
    # the last daily bar the gateway had by that end: Friday 30 May
    assert result["bars"][-1]["date"] == dt.date(2025, 5, 30)


def test_two_year_range_keeps_bars_before_start(printed, yahoo):
    gw = FakeGateway(now=NOW)
    gw.set_bars(520)

    async def body():
        async with session(gw) as (gw_, ib):
            return await command(ib, "AAPL", ["2024-01-01", "2025-06-01", "day"]).run()

    result = bounded(body())

    dates = [b["date"] for b in result["bars"]]
    assert len(dates) == 520
    assert dates[0] < dt.date(2024, 1, 1) < dates[-1] <= dt.date(2025, 6, 1)
    assert printed.titles == ["AAPL day 2024-01-01 ~ 2025-06-01"]


@pytest.mark.parametrize(
    "gateway_zone, zone, first, last",
    [
        ("US/Eastern", "UTC", (9, 30), (15, 59)),
        ("Europe/London", "America/Los_Angeles", (14, 30), (20, 59)),
        ("Asia/Tokyo", "Europe/Berlin", (22, 30), (4, 59)),  # the session ends next day
    ],
)
def test_intraday_keeps_gateway_wall_clock(printed, yahoo, local_zone, gateway_zone, zone,
                                           first, last):
    """Bars stamped in the gateway's zone keep that wall-clock time, zone removed."""
    local_zone(zone)
    gw = FakeGateway(now=NOW, timezone=gateway_zone)
    gw.set_bars(390)

    async def body():
        async with session(gw) as (gw_, ib):
            return await command(ib, "AAPL", ["intraday", "5m", "extra"]).run()

    result = bounded(body())

    [req] = gw.requests
    assert (req["durationStr"], req["barSizeSetting"], req["whatToShow"], req["useRTH"],
            req["endDateTime"]) == ("1 D", "1 min", "TRADES", True, "")
    assert list(result) == ["symbol", "type", "bars", "source"]
    assert (result["type"], result["source"]) == ("intraday", "ibkr")

    bars = result["bars"]
    assert len(bars) == 390 and all(list(b) == BAR_KEYS for b in bars)
    for b in bars:
        assert isinstance(b["date"], dt.datetime) and b["date"].tzinfo is None
    last_day = 5 if last[0] < first[0] else 4
    assert bars[0]["date"] == dt.datetime(2025, 6, 4, *first)
    assert bars[-1]["date"] == dt.datetime(2025, 6, last_day, *last)
    assert printed.titles == ["AAPL Intraday"]


# ---- fallbacks through run() ----


@pytest.mark.parametrize("rest, on_wire, asked", MODES)
def test_no_data_reply_falls_back(printed, yahoo_up, logs, rest, on_wire, asked):
    async def body():
        async with session() as (gw, ib):
            gw.set_mode("nodata")
            return gw, await command(ib, "AAPL", rest).run()

    gw, result = bounded(body())

    [req] = gw.requests
    assert {k: req[k] for k in on_wire} == on_wire
    assert yahoo_up.calls == [("AAPL", asked)]
    assert result["source"] == "yfinance"
    assert result["symbol"] == "AAPL"
    assert len(result["bars"]) == yahoo_rows(asked)
    warnings = logs.texts("warning")
    assert len(warnings) == 1
    assert warnings[0].startswith("[AAPL] IBKR returned error (No ")
    assert warnings[0].endswith("), falling back to yfinance")


@pytest.mark.timeout(90)
def test_silent_gateway_times_out_then_falls_back(printed, yahoo_up, logs):
    """ib_async gives up after the 60 s the module asks for; meanwhile the loop serves."""

    async def body():
        async with session() as (gw, ib):
            gw.set_mode("silent", symbol="AAPL")
            started = time.monotonic()
            waiting = asyncio.ensure_future(command(ib, "AAPL", ["day", "100"]).run())
            assert await eventually(lambda: gw.requests)
            other = await asyncio.wait_for(command(ib, "MSFT", ["day", "100"]).run(), 10)
            still_waiting = not waiting.done()
            result = await asyncio.wait_for(waiting, 80)
            elapsed = time.monotonic() - started
            cancelled = await eventually(lambda: gw.cancels)
            return gw, other, still_waiting, result, elapsed, cancelled

    gw, other, still_waiting, result, elapsed, cancelled = run(asyncio.wait_for(body(), 85))

    assert other["source"] == "ibkr" and other["symbol"] == "MSFT"
    assert still_waiting
    assert 59 <= elapsed < 75
    aapl = [r for r in gw.requests if r["symbol"] == "AAPL"]
    assert len(aapl) == 1
    assert cancelled and gw.cancels == [aapl[0]["reqId"]]
    assert result["source"] == "yfinance" and result["symbol"] == "AAPL"
    assert yahoo_up.calls == [("AAPL", dict(period="5y", interval="1d", auto_adjust=False))]
    assert logs.texts("warning") == [
        "[AAPL] IBKR returned error (No data returned), falling back to yfinance"
    ]


@pytest.mark.parametrize("rest, on_wire, asked", MODES)
def test_unknown_symbol_falls_back(printed, yahoo_up, logs, rest, on_wire, asked):
    async def body():
        async with session() as (gw, ib):
            return gw, await command(ib, "ZZZZ", rest).run()

    gw, result = bounded(body())

    assert [(c["symbol"], c["secType"], c["exchange"], c["currency"])
            for c in gw.contract_requests] == [("ZZZZ", "STK", "SMART", "USD")]
    assert gw.requests == []
    assert "Symbol not found: ZZZZ" in logs.texts("error")
    assert logs.texts("warning") == []
    assert yahoo_up.calls == [("ZZZZ", asked)]
    assert result["source"] == "yfinance" and result["symbol"] == "ZZZZ"


@pytest.mark.parametrize("reconnect", ["same gateway", "new gateway"])
def test_dropped_connection_falls_back_and_loop_goes_on(printed, yahoo_up, logs, reconnect):
    async def body():
        async with session() as (gw, ib):
            gw.set_mode("drop")
            dropped = await command(ib, "AAPL", ["day", "100"]).run()
            connected_after = ib.isConnected()
            offline = await command(ib, "AAPL", ["intraday"]).run()
            on_wire_offline = len(gw.requests)
            gw.set_mode("bars")
            async with contextlib.AsyncExitStack() as stack:
                target = gw
                if reconnect == "new gateway":
                    target = await stack.enter_async_context(FakeGateway(now=NOW))
                await ib.connectAsync(target.host, target.port, clientId=22, timeout=5)
                back = await command(ib, "MSFT", ["day", "100"]).run()
                ib.disconnect()
            return (gw, target, dropped, connected_after, offline, on_wire_offline, back)

    gw, target, dropped, connected_after, offline, on_wire_offline, back = bounded(body())

    assert dropped["source"] == "yfinance" and dropped["symbol"] == "AAPL"
    [warning] = [t for t in logs.texts("warning") if "IBKR failed" in t]
    assert warning.startswith("[AAPL] IBKR failed (")
    assert warning.endswith("), falling back to yfinance")

    assert not connected_after
    assert "[AAPL] No gateway, using yfinance fallback" in logs.texts("info")
    assert offline["source"] == "yfinance" and offline["type"] == "intraday"
    assert on_wire_offline == 1  # the offline command sent nothing

    assert back["source"] == "ibkr" and back["count"] == 100
    assert target.requests[-1]["symbol"] == "MSFT"
    assert target.requests[-1]["durationStr"] == "140 D"
    assert [s for s, _ in yahoo_up.calls] == ["AAPL", "AAPL"]


# ---- the command-line entry ----


@pytest.fixture
def served_gateway():
    """A FakeGateway on its own event loop in a thread, alive while a subprocess runs."""
    with served(FakeGateway(now=NOW)) as gw:
        yield gw


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cli(tmp_path, port, *words):
    """Run the command-line entry; Yahoo requests die at a dead local proxy."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(HTTPS_PROXY="http://127.0.0.1:9", XDG_CACHE_HOME=str(tmp_path / "cache"))
    return subprocess.run(
        [sys.executable, "-m", "korvantis.cli", "--gateway", f"127.0.0.1:{port}", *words],
        capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path,
    )


def summary_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("kline ")]


@pytest.mark.timeout(90)
@pytest.mark.parametrize(
    "words, summary, title, duration, bar_size",
    [
        pytest.param(["kline", "AAPL", "day", "100"], "kline AAPL: 100 bars (source ibkr)",
                     "AAPL day (100 bars)", "140 D", "1 day", id="day 100"),
        pytest.param(["kline", "msft", "week", "10"], "kline MSFT: 10 bars (source ibkr)",
                     "MSFT week (10 bars)", "72 D", "1 week", id="lower-case symbol"),
        pytest.param(["kline", "AAPL", "intraday"], "kline AAPL: 150 bars (source ibkr)",
                     "AAPL Intraday", "1 D", "1 min", id="intraday"),
    ],
)
def test_cli_answers_from_gateway(tmp_path, served_gateway, words, summary, title,
                                  duration, bar_size):
    gw = served_gateway
    proc = cli(tmp_path, gw.port, *words)

    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == summary
    assert summary_lines(proc.stdout) == [summary]
    assert title in lines
    [req] = gw.requests
    assert (req["symbol"], req["durationStr"], req["barSizeSetting"], req["useRTH"]) == (
        words[1].upper(), duration, bar_size, True)
    assert gw.client_ids == [1]
    assert "yfinance" not in proc.stderr
    assert "not reachable" not in proc.stderr


@pytest.mark.timeout(90)
def test_cli_unreachable_gateway_runs_without_it(tmp_path):
    port = closed_port()
    started = time.monotonic()
    proc = cli(tmp_path, port, "kline", "AAPL", "day", "100")
    elapsed = time.monotonic() - started

    assert proc.returncode == 1
    assert proc.stdout.splitlines()[-1] == "kline AAPL: error: No data returned"
    assert summary_lines(proc.stdout) == ["kline AAPL: error: No data returned"]
    gateway_lines = [line for line in proc.stderr.splitlines() if line.startswith("gateway ")]
    assert len(gateway_lines) == 1
    assert gateway_lines[0].startswith(f"gateway 127.0.0.1:{port} not reachable (")
    assert gateway_lines[0].endswith("); running without it")
    assert "[AAPL] No gateway, using yfinance fallback" in proc.stderr
    assert "[AAPL] yfinance fetch failed: " in proc.stderr
    assert "Traceback" not in proc.stderr
    assert elapsed < 30


@pytest.mark.timeout(90)
@pytest.mark.parametrize(
    "symbol, mode, marker, durations",
    [
        pytest.param("AAPL", "nodata",
                     "[AAPL] IBKR returned error (No data returned), falling back to yfinance",
                     ["140 D"], id="no data"),
        pytest.param("AAPL", "drop", "[AAPL] IBKR failed (", ["140 D"], id="dropped"),
        pytest.param("ZZZZ", "bars", "Symbol not found: ZZZZ", [], id="unknown symbol"),
    ],
)
def test_cli_broker_failure_falls_back(tmp_path, served_gateway, symbol, mode, marker,
                                       durations):
    gw = served_gateway
    gw.set_mode(mode)  # before any client connects
    proc = cli(tmp_path, gw.port, "kline", symbol, "day", "100")

    outcome = f"kline {symbol}: error: No data returned"
    assert proc.returncode == 1
    assert summary_lines(proc.stdout) == [outcome]
    assert proc.stdout.splitlines()[-1] == outcome
    assert marker in proc.stderr
    assert f"[{symbol}] yfinance fallback: rest=['day', '100']" in proc.stderr
    assert [r["durationStr"] for r in gw.requests] == durations
    assert gw.client_ids == [1]
    assert "Traceback" not in proc.stderr
