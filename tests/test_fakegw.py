"""The fake gateway driven by the real ib_async client."""

import asyncio
import contextlib
import datetime as dt
import functools
import struct
import time
from zoneinfo import ZoneInfo

import pytest
from ib_async import IB, BarData, Contract, Stock

from fakegw import EXCHANGE_TZ, FakeGateway, conid_for

pytestmark = pytest.mark.timeout(30)

ET = EXCHANGE_TZ
# A Wednesday shortly after the open.
NOW = dt.datetime(2025, 6, 4, 10, 17, 30, tzinfo=ET)


def aio(fn):
    """Run an async test body in its own event loop, bounded in time."""

    @functools.wraps(fn)
    def run(*args, **kwargs):
        asyncio.run(asyncio.wait_for(fn(*args, **kwargs), 20))

    return run


@contextlib.asynccontextmanager
async def session(gw=None, clientId=11, **connect):
    """A started gateway and a real IB client connected to it."""
    async with (gw or FakeGateway(now=NOW)) as gw:
        ib = IB()
        await ib.connectAsync(
            gw.host, gw.port, clientId=clientId, timeout=5, raiseSyncErrors=True,
            **connect,
        )
        try:
            yield gw, ib
        finally:
            ib.disconnect()


async def eventually(predicate, within=2.0):
    deadline = time.monotonic() + within
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True


async def history(ib, contract, end="", duration="140 D", bar_size="1 day", **kw):
    kw = dict(whatToShow="TRADES", useRTH=True, timeout=60) | kw
    return await ib.reqHistoricalDataAsync(
        contract, endDateTime=end, durationStr=duration, barSizeSetting=bar_size, **kw
    )


@pytest.fixture
def local_zone(monkeypatch):
    """Switch the process's local time zone for the duration of a test."""

    def use(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield use
    monkeypatch.undo()
    time.tzset()


# connection


@pytest.mark.parametrize(
    "clientId, readonly", [(11, False), (0, False), (11, True)]
)
@aio
async def test_connect_completes_start_up_quickly(clientId, readonly):
    async with FakeGateway() as gw:
        ib = IB()
        start = time.monotonic()
        await ib.connectAsync(
            gw.host, gw.port, clientId=clientId, timeout=5, readonly=readonly,
            raiseSyncErrors=True,
        )
        elapsed = time.monotonic() - start
        try:
            assert elapsed < 1.0
            assert ib.isConnected()
            assert ib.client.serverVersion() == 178
            assert ib.managedAccounts() == ["DU1234567"]
            assert gw.client_ids == [clientId]
        finally:
            ib.disconnect()


@pytest.mark.parametrize("version", [157, 163, 164, 166, 178])
@aio
async def test_messages_follow_negotiated_version(version):
    """Contract details and errors decode at every version the client allows."""
    async with FakeGateway() as gw:
        ib = IB()
        ib.client.MaxClientVersion = version
        await ib.connectAsync(gw.host, gw.port, clientId=3, timeout=5)
        try:
            assert ib.client.serverVersion() == version
            [details] = await ib.reqContractDetailsAsync(Stock("AAPL", "SMART", "USD"))
            assert details.contract.conId == conid_for("AAPL")
            assert details.minTick == 0.01
            assert details.longName == "AAPL CORP"
            assert details.stockType == "COMMON"
            assert details.suggestedSizeIncrement == (100 if version >= 163 else 0)
            assert await ib.reqContractDetailsAsync(Stock("ZZZZ", "SMART", "USD")) == []
        finally:
            ib.disconnect()


@aio
async def test_gateway_serves_again_after_client_leaves():
    async with FakeGateway(now=NOW) as gw:
        for _ in range(2):
            ib = IB()
            await ib.connectAsync(gw.host, gw.port, clientId=5, timeout=5)
            assert len(await history(ib, Stock("AAPL", "SMART", "USD"))) == 150
            ib.disconnect()
            assert await eventually(lambda: gw.connections == 0)
        assert gw.client_ids == [5, 5]


@aio
async def test_stop_disconnects_clients():
    async with session() as (gw, ib):
        lost = []
        ib.disconnectedEvent += lambda: lost.append(True)
        await gw.stop()
        assert await eventually(lambda: lost)
        assert not ib.isConnected()
        await gw.stop()  # stopping twice is harmless


@pytest.mark.parametrize(
    "opening",
    [
        pytest.param(b"GET / HTTP/1.0\r\n\r\n", id="no API prefix"),
        pytest.param(b"API\0" + struct.pack(">I", 5) + b"hello", id="no version range"),
        pytest.param(b"API\0" + struct.pack(">I", 1 << 30), id="oversized frame"),
    ],
)
@aio
async def test_bad_opening_closes_connection(opening):
    async with FakeGateway() as gw:
        reader, writer = await asyncio.open_connection(gw.host, gw.port)
        writer.write(opening)
        assert await asyncio.wait_for(reader.read(), 2) == b""
        writer.close()
        assert await eventually(lambda: gw.connections == 0)


def frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


async def read_frame(reader):
    (size,) = struct.unpack(">I", await reader.readexactly(4))
    return (await reader.readexactly(size)).decode().split("\0")[:-1]


@aio
async def test_malformed_messages_leave_connection_serving():
    async with FakeGateway() as gw:
        reader, writer = await asyncio.open_connection(gw.host, gw.port)
        writer.write(b"API\0" + frame(b"v157..178"))
        assert (await asyncio.wait_for(read_frame(reader), 2))[0] == "178"
        for junk in [
            b"",
            b"abc\0",
            b"\xff\xfe\0",
            b"20\0",  # truncated historical request
            b"20\0" + b"1\0" * 30,  # historical request full of nonsense
            b"9\0",  # truncated contract details
            b"25\0",  # cancel without a request id
            b"999\0x\0",  # unknown message type
        ]:
            writer.write(frame(junk))
        writer.write(frame(b"8\0" + b"1\0" + b"1\0"))  # reqIds
        replies = []
        while not replies or replies[-1][0] != "9":
            replies.append(await asyncio.wait_for(read_frame(reader), 2))
        # only the well-framed historical request got an answer: unknown conId
        assert [r[:4] for r in replies[:-1]] == [["4", "2", "1", "200"]]
        assert replies[-1] == ["9", "1", "1"]
        writer.close()


# contract details


@pytest.mark.parametrize(
    "symbols, contract, symbol",
    [
        pytest.param(None, Stock("AAPL", "SMART", "USD"), "AAPL", id="known"),
        pytest.param(None, Contract(conId=conid_for("MSFT")), "MSFT", id="by conId"),
        pytest.param(None, Stock("ZZZZ", "SMART", "USD"), None, id="unknown"),
        pytest.param(None, Stock("AAPL", "SMART", "EUR"), None, id="wrong currency"),
        pytest.param({"XYZ"}, Stock("XYZ", "SMART", "USD"), "XYZ", id="configured"),
        pytest.param({"XYZ"}, Stock("AAPL", "SMART", "USD"), None, id="not configured"),
    ],
)
@aio
async def test_qualify(symbols, contract, symbol):
    gw = FakeGateway(symbols) if symbols else FakeGateway()
    async with session(gw) as (gw, ib):
        sent = (contract.conId, contract.symbol, contract.currency)
        start = time.monotonic()
        [result] = await ib.qualifyContractsAsync(contract)
        assert time.monotonic() - start < 1.0
        if symbol is None:
            assert result is None
            assert contract.conId == 0
        else:
            assert result is contract
            assert (contract.conId, contract.symbol) == (conid_for(symbol), symbol)
            assert contract.secType == "STK"
            assert contract.primaryExchange == "NASDAQ"
        [req] = gw.contract_requests
        assert (req["conId"], req["symbol"], req["currency"]) == sent


# historical data


@pytest.mark.parametrize(
    "kw, recorded",
    [
        pytest.param(
            dict(end="", duration="140 D", bar_size="1 day"),
            dict(endDateTime="", durationStr="140 D", barSizeSetting="1 day",
                 whatToShow="TRADES", useRTH=True, formatDate=1, keepUpToDate=False),
            id="daily",
        ),
        pytest.param(
            dict(end="20250530 16:00:00 US/Eastern", duration="2 W",
                 bar_size="1 hour", whatToShow="MIDPOINT", useRTH=False,
                 formatDate=2, keepUpToDate=True),
            dict(endDateTime="20250530 16:00:00 US/Eastern", durationStr="2 W",
                 barSizeSetting="1 hour", whatToShow="MIDPOINT", useRTH=False,
                 formatDate=2, keepUpToDate=True),
            id="intraday, every flag flipped",
        ),
    ],
)
@aio
async def test_request_is_recorded_as_sent(kw, recorded):
    async with session() as (gw, ib):
        aapl = Stock("AAPL", "SMART", "USD")
        await ib.qualifyContractsAsync(aapl)
        bars = await history(ib, aapl, **kw)
        [req] = gw.requests
        assert req["reqId"] == bars.reqId
        assert (req["conId"], req["symbol"], req["secType"]) == (
            conid_for("AAPL"), "AAPL", "STK"
        )
        assert {k: req[k] for k in recorded} == recorded


def weekdays(bars):
    return all(b.date.weekday() < 5 for b in bars)


@pytest.mark.parametrize(
    "bar_size, last, spacing_ok",
    [
        ("1 day", dt.date(2025, 6, 4), weekdays),
        ("1 week", dt.date(2025, 6, 2),
         lambda bars: all((b.date - a.date).days == 7 for a, b in zip(bars, bars[1:]))),
        ("1 month", dt.date(2025, 6, 2),
         lambda bars: weekdays(bars) and all(b.date.day <= 3 for b in bars)
         and len({(b.date.year, b.date.month) for b in bars}) == len(bars)),
    ],
)
@aio
async def test_daily_and_longer_bars_are_plain_dates(bar_size, last, spacing_ok):
    async with session() as (gw, ib):
        aapl = Stock("AAPL", "SMART", "USD")
        await ib.qualifyContractsAsync(aapl)
        bars = await history(ib, aapl, bar_size=bar_size)
        assert len(bars) == 150
        assert all(isinstance(b, BarData) and type(b.date) is dt.date for b in bars)
        assert all(a.date < b.date for a, b in zip(bars, bars[1:]))
        assert bars[-1].date == last
        assert spacing_ok(bars)
        for b in bars:
            assert b.low <= min(b.open, b.close) <= max(b.open, b.close) <= b.high
            assert b.low <= b.average <= b.high
            assert b.volume > 0 and b.barCount > 0


@pytest.mark.parametrize(
    "zone, end, wire, last",
    [
        ("UTC", dt.date(2025, 6, 1), "20250601 23:59:59 UTC", dt.date(2025, 5, 30)),
        ("America/New_York", dt.date(2025, 6, 1), "20250602 03:59:59 UTC",
         dt.date(2025, 5, 30)),
        ("Asia/Tokyo", dt.date(2025, 6, 3), "20250603 14:59:59 UTC",
         dt.date(2025, 6, 3)),
        # 11:59:59 UTC is before the New York open: the day asked for is missing
        ("Pacific/Auckland", dt.date(2025, 6, 3), "20250603 11:59:59 UTC",
         dt.date(2025, 6, 2)),
        ("Asia/Tokyo", dt.datetime(2025, 6, 2, 16, 0, tzinfo=ET),
         "20250602 20:00:00 UTC", dt.date(2025, 6, 2)),
        ("Asia/Tokyo", "20250530 16:00:00 US/Eastern", "20250530 16:00:00 US/Eastern",
         dt.date(2025, 5, 30)),
    ],
)
@aio
async def test_end_date_on_the_wire(local_zone, zone, end, wire, last):
    local_zone(zone)
    async with session() as (gw, ib):
        bars = await history(ib, Stock("MSFT", "SMART", "USD"), end=end)
        assert gw.requests[-1]["endDateTime"] == wire
        assert bars[-1].date == last


@pytest.mark.parametrize(
    "bar_size, zone, format_date, rth, stamped_in",
    [
        ("1 min", "US/Eastern", 1, True, ZoneInfo("US/Eastern")),
        ("5 mins", "Europe/Amsterdam", 1, True, ZoneInfo("Europe/Amsterdam")),
        # epoch seconds come back in UTC
        ("1 hour", "US/Eastern", 2, False, dt.timezone.utc),
    ],
)
@aio
async def test_intraday_bars_are_zone_aware(bar_size, zone, format_date, rth, stamped_in):
    step = {"1 min": 60, "5 mins": 300, "1 hour": 3600}[bar_size]
    opens, closes = (dt.time(9, 30), dt.time(16)) if rth else (dt.time(4), dt.time(20))
    async with session(FakeGateway(now=NOW, timezone=zone)) as (gw, ib):
        bars = await history(
            ib, Stock("AAPL", "SMART", "USD"), duration="2 D", bar_size=bar_size,
            formatDate=format_date, useRTH=rth,
        )
    assert len(bars) == 150
    assert all(isinstance(b.date, dt.datetime) for b in bars)
    assert all(b.date.tzinfo == stamped_in for b in bars)
    assert NOW - dt.timedelta(seconds=step) < bars[-1].date <= NOW
    local = [b.date.astimezone(ET) for b in bars]
    assert all(opens <= t.time() < closes and t.weekday() < 5 for t in local)
    for a, b in zip(local, local[1:]):
        if a.date() == b.date():
            assert (b - a).total_seconds() == step
        else:
            assert b.time() == opens
    assert len({t.date() for t in local}) > 1  # the answer spans sessions


@pytest.mark.parametrize(
    "setup, symbol, kw, error, waits",
    [
        pytest.param(lambda gw: gw.set_mode("nodata"), "AAPL", {}, 162, False,
                     id="nodata"),
        pytest.param(lambda gw: gw.set_bars(0), "AAPL", {}, 162, False,
                     id="zero bars"),
        pytest.param(None, "ZZZZ", {}, 200, False, id="unknown symbol"),
        pytest.param(lambda gw: gw.set_mode("silent"), "AAPL",
                     dict(bar_size="1 min", timeout=1), None, True, id="silent"),
        # error 321 is only a warning to ib_async, so the request runs out
        pytest.param(None, "AAPL", dict(bar_size="7 mins", timeout=1), 321, True,
                     id="bad bar size"),
        pytest.param(None, "AAPL", dict(end="June 1st", timeout=1), 321, True,
                     id="bad end date"),
    ],
)
@aio
async def test_empty_answers(setup, symbol, kw, error, waits):
    async with session() as (gw, ib):
        if setup:
            setup(gw)
        errors = []
        ib.errorEvent += lambda reqId, code, *_: errors.append((reqId, code))
        timeout = kw.get("timeout", 60)
        start = time.monotonic()
        bars = await history(ib, Stock(symbol, "SMART", "USD"), **kw)
        elapsed = time.monotonic() - start
        assert list(bars) == [] and len(gw.requests) == 1
        assert errors == ([(bars.reqId, error)] if error else [])
        assert ib.isConnected()
        if waits:
            assert timeout <= elapsed < timeout + 1
            # on timeout ib_async cancels the request
            assert await eventually(lambda: gw.cancels == [bars.reqId])
        else:
            assert elapsed < 1.0
            assert gw.cancels == []


@aio
async def test_drop_raises_and_disconnects():
    async with session() as (gw, ib):
        gw.set_mode("drop")
        lost = []
        ib.disconnectedEvent += lambda: lost.append(True)
        start = time.monotonic()
        with pytest.raises(ConnectionError, match="Socket disconnect"):
            await history(ib, Stock("AAPL", "SMART", "USD"))
        assert time.monotonic() - start < 1.0
        assert not ib.isConnected() and lost
        assert len(gw.requests) == 1
        assert await eventually(lambda: gw.connections == 0)


@pytest.mark.parametrize(
    "settings, expected",
    [
        ([("mode", "nodata", "MSFT")], {"AAPL": 150, "MSFT": 0}),
        ([("bars", 5, "AAPL"), ("bars", 7, None)], {"AAPL": 5, "MSFT": 7}),
        ([("mode", "silent", None), ("mode", "bars", "MSFT")], {"AAPL": 0, "MSFT": 150}),
    ],
)
@aio
async def test_settings_per_symbol(settings, expected):
    async with session() as (gw, ib):
        for what, value, symbol in settings:
            (gw.set_mode if what == "mode" else gw.set_bars)(value, symbol)
        for symbol, count in expected.items():
            contract = Stock(symbol, "SMART", "USD")
            await ib.qualifyContractsAsync(contract)
            assert len(await history(ib, contract, timeout=1)) == count, symbol


@pytest.mark.parametrize(
    "call", [lambda gw: gw.set_mode("bogus"), lambda gw: gw.set_bars(-1),
             lambda gw: FakeGateway(mode="often")]
)
def test_bad_settings_are_refused(call):
    with pytest.raises(ValueError):
        call(FakeGateway())


# answers that follow the request's duration and end


def span_gateway():
    gw = FakeGateway(now=NOW)
    gw.set_bars(None)
    return gw


@pytest.mark.parametrize(
    "end, duration, bar_size, count, first, last",
    [
        # 28 calendar days back from Wednesday 4 June, both ends included: 21 weekdays
        pytest.param("", "28 D", "1 day", 21, dt.date(2025, 5, 7), dt.date(2025, 6, 4),
                     id="latest days"),
        # a range asked as 151 days up to 1 June starts on the first day asked
        pytest.param(dt.date(2025, 6, 1), "151 D", "1 day", 108, dt.date(2025, 1, 1),
                     dt.date(2025, 5, 30), id="range"),
        pytest.param(dt.date(2025, 6, 1), "365 D", "1 week", 52, dt.date(2024, 6, 3),
                     dt.date(2025, 5, 26), id="weeks of a year"),
        pytest.param("", "2 Y", "1 month", 24, dt.date(2023, 7, 3), dt.date(2025, 6, 2),
                     id="two years of months"),
    ],
)
@aio
async def test_duration_and_end_decide_the_daily_bars(local_zone, end, duration, bar_size,
                                                      count, first, last):
    local_zone("America/New_York")
    async with session(span_gateway()) as (gw, ib):
        bars = await history(ib, Stock("AAPL", "SMART", "USD"), end=end, duration=duration,
                             bar_size=bar_size)
    dates = [b.date for b in bars]
    assert (len(dates), dates[0], dates[-1]) == (count, first, last)
    assert dates == sorted(set(dates))


@pytest.mark.parametrize(
    "duration, bar_size, sessions, count, first",
    [
        pytest.param("1 D", "1 min", 1, 48, dt.time(9, 30), id="today so far"),
        pytest.param("2 D", "1 min", 2, 390 + 48, dt.time(9, 30), id="two sessions"),
        pytest.param("1800 S", "1 min", 1, 30, dt.time(9, 48), id="seconds"),
    ],
)
@aio
async def test_duration_decides_the_intraday_bars(duration, bar_size, sessions, count, first):
    async with session(span_gateway()) as (gw, ib):
        bars = await history(ib, Stock("AAPL", "SMART", "USD"), duration=duration,
                             bar_size=bar_size)
    local = [b.date.astimezone(ET) for b in bars]
    assert len(local) == count
    assert len({t.date() for t in local}) == sessions
    assert local[0].time() == first
    assert local[-1] == dt.datetime(2025, 6, 4, 10, 17, tzinfo=ET)  # the last bar begun by NOW


@aio
async def test_whole_session_after_the_close():
    gw = FakeGateway(now=dt.datetime(2025, 6, 4, 17, 0, tzinfo=ET))
    gw.set_bars(None)
    async with session(gw) as (gw, ib):
        bars = await history(ib, Stock("AAPL", "SMART", "USD"), duration="1 D",
                             bar_size="1 min")
    local = [b.date.astimezone(ET) for b in bars]
    assert len(local) == 390
    assert (local[0].time(), local[-1].time()) == (dt.time(9, 30), dt.time(15, 59))


@pytest.mark.parametrize("duration", ["", "140", "0 D", "3 Q"])
@aio
async def test_unreadable_duration_is_refused(duration):
    async with session(span_gateway()) as (gw, ib):
        errors = []
        ib.errorEvent += lambda reqId, code, *_: errors.append(code)
        bars = await history(ib, Stock("AAPL", "SMART", "USD"), duration=duration, timeout=1)
        assert list(bars) == [] and errors == [321]


# faults in flight: held-back answers and a dropped connection


async def qualified(ib, *symbols):
    contracts = [Stock(s, "SMART", "USD") for s in symbols]
    await ib.qualifyContractsAsync(*contracts)
    return contracts


@aio
async def test_delayed_answers_arrive_after_later_ones():
    async with session() as (gw, ib):
        gw.set_delay(0.3, symbol="AAPL")
        aapl, msft = await qualified(ib, "AAPL", "MSFT")
        finished = []

        async def ask(contract):
            bars = await history(ib, contract)
            finished.append((contract.symbol, len(bars)))

        start = time.monotonic()
        await asyncio.gather(ask(aapl), ask(msft))
        elapsed = time.monotonic() - start
        assert [r["symbol"] for r in gw.requests] == ["AAPL", "MSFT"]
        assert finished == [("MSFT", 150), ("AAPL", 150)]
        assert 0.3 <= elapsed < 1.5


@aio
async def test_drop_after_closes_once_at_the_nth_request():
    async with session() as (gw, ib):
        [aapl] = await qualified(ib, "AAPL")
        gw.set_delay(0.2)
        gw.drop_after(3)
        first = asyncio.ensure_future(history(ib, aapl))  # held back when the drop comes
        await eventually(lambda: len(gw.requests) == 1)
        gw.set_delay(0)
        assert len(await history(ib, aapl)) == 150
        with pytest.raises(ConnectionError):
            await history(ib, aapl)
        with pytest.raises(ConnectionError):
            await first
        assert len(gw.requests) == 3 and not ib.isConnected()
        assert await eventually(lambda: gw.connections == 0)

        await ib.connectAsync(gw.host, gw.port, clientId=12, timeout=5)
        [aapl] = await qualified(ib, "AAPL")
        for _ in range(3):  # the drop came once
            assert len(await history(ib, aapl)) == 150


@pytest.mark.parametrize(
    "call",
    [lambda gw: gw.set_delay(-1), lambda gw: gw.drop_after(0), lambda gw: gw.set_bars(-1, "AAPL")],
)
def test_bad_fault_settings_are_refused(call):
    with pytest.raises(ValueError):
        call(FakeGateway())
