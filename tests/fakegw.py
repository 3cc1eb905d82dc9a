"""A fake broker gateway for tests.

``FakeGateway`` is an asyncio server on 127.0.0.1 that speaks the gateway
side of the socket protocol used by ``ib_async`` (2.1.0): the ``API\\0``
handshake, the start-up requests that ``IB.connectAsync`` waits for,
contract details for stocks and historical bars.  The real ``ib_async.IB``
client connects to it unchanged.

Every historical-data request is recorded in ``gw.requests`` with its
fields as they came over the wire.  How a request is answered is set with
``gw.set_mode(mode, symbol=None)``:

* ``"bars"``   -- bars followed by the end of the request (default);
* ``"nodata"`` -- error 162 "HMDS query returned no data";
* ``"silent"`` -- no answer at all;
* ``"drop"``   -- the connection is closed.

``gw.set_bars(n)`` fixes the number of bars of an answer, priced as a random
walk from its first bar; ``gw.set_bars(None)`` answers the bars that the
request's duration covers up to its end date, each priced by ``bar_row`` alone,
so overlapping answers agree.
``gw.set_delay(seconds, symbol=None)`` holds answers back, so that a later
request can be answered first; ``gw.drop_after(n)`` closes the connection
that sends the n-th historical request from now on, once.

Daily, weekly and monthly bars carry plain ``YYYYMMDD`` dates.  Intraday
bars follow the US equity session (09:30-16:00 US/Eastern, or 04:00-20:00
outside regular hours) and are stamped ``YYYYMMDD HH:MM:SS <zone>`` in the
gateway's time zone for ``formatDate=1``, or as epoch seconds for
``formatDate=2``.
"""

from __future__ import annotations

import asyncio
import logging
import random
import re
import struct
import threading
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from datetime import date, datetime, time, timedelta
from itertools import islice
from zoneinfo import ZoneInfo

log = logging.getLogger(__name__)

# Highest protocol version whose message layouts are implemented here; the
# client's announced maximum is used when it is lower.
SERVER_VERSION = 178

MODES = ("bars", "nodata", "silent", "drop")

UTC = ZoneInfo("UTC")
EXCHANGE_TZ = ZoneInfo("US/Eastern")
RTH_HOURS = (time(9, 30), time(16, 0))
ETH_HOURS = (time(4, 0), time(20, 0))

BAR_SIZES = {
    "1 secs": 1,
    "5 secs": 5,
    "10 secs": 10,
    "15 secs": 15,
    "30 secs": 30,
    "1 min": 60,
    "2 mins": 120,
    "3 mins": 180,
    "5 mins": 300,
    "10 mins": 600,
    "15 mins": 900,
    "20 mins": 1200,
    "30 mins": 1800,
    "1 hour": 3600,
    "2 hours": 7200,
    "3 hours": 10800,
    "4 hours": 14400,
    "8 hours": 28800,
    "1 day": "day",
    "1 week": "week",
    "1 month": "month",
}

NO_SECURITY = "No security definition has been found for the request"
MAX_MESSAGE = 1 << 24
MAX_SPAN_BARS = 20_000

# Incoming message ids.
IN_CONTRACT_DETAILS = 9
IN_HISTORICAL_DATA = 20
IN_CANCEL_HISTORICAL = 25
IN_START_API = 71

# Outgoing message ids.
OUT_ERROR = 4
OUT_NEXT_VALID_ID = 9
OUT_CONTRACT_DATA = 10
OUT_MANAGED_ACCOUNTS = 15
OUT_HISTORICAL_DATA = 17
OUT_CONTRACT_DATA_END = 52


def conid_for(symbol: str) -> int:
    """Stable contract id of a known symbol."""
    return zlib.crc32(symbol.encode()) % 90_000_000 + 10_000_000


def parse_end(text: str, tz: ZoneInfo, now: datetime) -> datetime:
    """Read an endDateTime field; an empty one means ``now``.

    Accepted: ``YYYYMMDD HH:MM:SS <zone>``, ``YYYYMMDD-HH:MM:SS`` (UTC) and
    ``YYYYMMDD HH:MM:SS`` (gateway time zone).
    """
    text = text.strip()
    if not text:
        return now
    if re.fullmatch(r"\d{8}-\d\d:\d\d:\d\d", text):
        naive = datetime.strptime(text, "%Y%m%d-%H:%M:%S")
        return naive.replace(tzinfo=UTC)
    day, clock, *zone = text.split(" ", 2)
    naive = datetime.strptime(day + clock, "%Y%m%d%H:%M:%S")
    zone_info = ZoneInfo(zone[0]) if zone else tz
    return naive.replace(tzinfo=zone_info)


def _times_back(bar_size: str, end: datetime, use_rth: bool) -> Iterator[date | datetime]:
    """Start times of the bars not later than ``end``, newest first, without end.

    Daily bars fall on weekdays whose session has opened by ``end``, weekly
    bars on Mondays, monthly bars on the first weekday of the month;
    intraday bars are aware datetimes in the exchange time zone.
    """
    step = BAR_SIZES[bar_size]
    open_, close = RTH_HOURS if use_rth else ETH_HOURS
    local = end.astimezone(EXCHANGE_TZ)
    day = local.date()
    if not isinstance(step, int) and local.time() < open_:
        day -= timedelta(days=1)  # today's session has not opened yet
    if step == "day":
        while True:
            if day.weekday() < 5:
                yield day
            day -= timedelta(days=1)
    elif step == "week":
        day -= timedelta(days=day.weekday())
        while True:
            yield day
            day -= timedelta(days=7)
    elif step == "month":
        month = day.replace(day=1)
        while True:
            first = month
            while first.weekday() >= 5:
                first += timedelta(days=1)
            if first <= day:
                yield first
            month = (month - timedelta(days=1)).replace(day=1)
    else:
        while True:
            if day.weekday() < 5:
                t = datetime.combine(day, open_, EXCHANGE_TZ)
                stop = datetime.combine(day, close, EXCHANGE_TZ)
                starts = []
                while t < stop:
                    starts.append(t)
                    t += timedelta(seconds=step)
                yield from (s for s in reversed(starts) if s <= local)
            day -= timedelta(days=1)


def bar_times(
    bar_size: str, end: datetime, count: int, use_rth: bool = True
) -> list[date | datetime]:
    """Start times of the last ``count`` bars not later than ``end``, oldest first."""
    out = list(islice(_times_back(bar_size, end, use_rth), count))
    out.reverse()
    return out


def parse_duration(text: str) -> tuple[int, str]:
    """A durationStr such as "140 D" as (140, "D"); units S, D, W, M and Y."""
    match = re.fullmatch(r"\s*(\d+)\s*([SDWMY])\s*", text)
    if not match or int(match.group(1)) < 1:
        raise ValueError(f"bad duration {text!r}")
    return int(match.group(1)), match.group(2)


def _months_back(day: date, months: int) -> date:
    year, month = divmod(day.year * 12 + day.month - 1 - months, 12)
    month += 1
    while True:
        try:
            return day.replace(year=year, month=month)
        except ValueError:  # 31 March less one month: the month's last day
            day -= timedelta(days=1)


def span_times(
    bar_size: str, end: datetime, duration: str, use_rth: bool = True
) -> list[date | datetime]:
    """Start times of the bars that ``duration`` up to ``end`` covers, oldest first.

    For daily and longer bars the duration counts calendar time back from the
    end date, its first day included, so a range asked as "151 D" up to
    1 June starts on 1 January. For intraday bars "N D" is the last N
    sessions (one session for "1 D"), and S, W, M and Y count back from
    ``end`` itself. At most ``MAX_SPAN_BARS`` bars.
    """
    amount, unit = parse_duration(duration)
    local = end.astimezone(EXCHANGE_TZ)
    intraday = isinstance(BAR_SIZES[bar_size], int)
    if unit == "S":
        first = local - timedelta(seconds=amount)
    elif unit in "DW":
        first = local - timedelta(days=amount * (7 if unit == "W" else 1))
    else:
        months = amount * (12 if unit == "Y" else 1)
        first = datetime.combine(_months_back(local.date(), months), local.timetz())
    out: list[date | datetime] = []
    sessions: set[date] = set()
    for t in _times_back(bar_size, end, use_rth):
        if len(out) == MAX_SPAN_BARS:
            break
        if not intraday:
            if t < first.date():
                break
        elif unit == "D":
            sessions.add(t.date())
            if len(sessions) > amount:
                break
        elif t < first:
            break
        out.append(t)
    out.reverse()
    return out


def bar_prices(symbol: str, count: int) -> list[tuple]:
    """A repeatable random walk: (open, high, low, close, volume, wap, trades)."""
    rnd = random.Random(zlib.crc32(symbol.encode()))
    price = 50 + rnd.random() * 250
    rows = []
    for _ in range(count):
        o = round(price, 2)
        c = round(o * (1 + rnd.gauss(0, 0.01)), 2)
        h = round(max(o, c) * (1 + rnd.random() * 0.005), 2)
        lo = round(min(o, c) * (1 - rnd.random() * 0.005), 2)
        h, lo = max(h, o, c), min(lo, o, c)
        wap = round((h + lo + c) / 3, 2)
        rows.append((o, h, lo, c, rnd.randint(1_000, 900_000), wap, rnd.randint(10, 5000)))
        price = c
    return rows


def bar_row(symbol: str, bar_size: str, t: date | datetime) -> tuple:
    """The bar of ``symbol`` and ``bar_size`` that starts at ``t``, alike in every answer.

    (open, high, low, close, volume, wap, trades), drawn from the three alone,
    so that two requests covering the same bar see the same prices.
    """
    rnd = random.Random(f"{symbol}|{bar_size}|{t.isoformat()}")
    base = 50 + zlib.crc32(symbol.encode()) % 250
    o = round(base * (1 + rnd.uniform(-0.1, 0.1)), 2)
    c = round(o * (1 + rnd.gauss(0, 0.01)), 2)
    h = max(round(max(o, c) * (1 + rnd.random() * 0.005), 2), o, c)
    lo = min(round(min(o, c) * (1 - rnd.random() * 0.005), 2), o, c)
    wap = round((h + lo + c) / 3, 2)
    return (o, h, lo, c, rnd.randint(1_000, 900_000), wap, rnd.randint(10, 5000))


@dataclass
class _Client:
    writer: asyncio.StreamWriter
    version: int = 0
    client_id: int | None = None
    task: asyncio.Task | None = field(default=None, repr=False)


class FakeGateway:
    """Gateway side of the protocol, bound to 127.0.0.1 on a free port.

    ``symbols`` are the stocks it knows (a mutable set, ``gw.symbols``);
    ``bars`` is the number of bars per answer (None: what the duration
    covers), ``mode`` the answer mode for all symbols, ``timezone`` the zone intraday bars are stamped in and
    ``now`` a fixed clock for requests with an empty endDateTime.

    Recorded: ``requests`` (historical data, one dict per request),
    ``contract_requests``, ``cancels`` (reqIds of cancelled historical
    requests) and ``client_ids`` (one per API start).
    """

    def __init__(
        self,
        symbols=("AAPL", "MSFT"),
        *,
        bars: int | None = 150,
        mode: str = "bars",
        timezone: str = "US/Eastern",
        account: str = "DU1234567",
        now: datetime | None = None,
    ):
        self.symbols: set[str] = set(symbols)
        self.timezone = ZoneInfo(timezone)
        self.account = account
        self.now = now
        self.host = "127.0.0.1"
        self.port = 0
        self.requests: list[dict] = []
        self.contract_requests: list[dict] = []
        self.cancels: list[int] = []
        self.client_ids: list[int] = []
        self._modes: dict[str | None, str] = {}
        self._bars: dict[str | None, int | None] = {}
        self._delays: dict[str | None, float] = {None: 0.0}
        self._drop_at: int | None = None
        self._clients: list[_Client] = []
        self._server: asyncio.Server | None = None
        self._next_order_id = 1
        self.set_mode(mode)
        self.set_bars(bars)

    # configuration

    def set_mode(self, mode: str, symbol: str | None = None) -> None:
        """Answer historical requests for ``symbol`` (or all) in ``mode``."""
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}, expected one of {MODES}")
        self._modes[symbol] = mode

    def set_bars(self, count: int | None, symbol: str | None = None) -> None:
        """Number of bars in a "bars" answer for ``symbol`` (or all).

        None answers the bars that the request's duration covers up to its end.
        """
        if count is not None and count < 0:
            raise ValueError("bar count must not be negative")
        self._bars[symbol] = count

    def set_delay(self, seconds: float, symbol: str | None = None) -> None:
        """Hold back every answer to a historical request for ``symbol`` (or all)."""
        if seconds < 0:
            raise ValueError("delay must not be negative")
        self._delays[symbol] = seconds

    def drop_after(self, count: int) -> None:
        """Close the connection that sends the ``count``-th historical request from now, once.

        Answers that were held back on that connection are not sent.
        """
        if count < 1:
            raise ValueError("drop_after needs a count of at least 1")
        self._drop_at = len(self.requests) + count

    def mode_for(self, symbol: str) -> str:
        return self._modes.get(symbol, self._modes[None])

    def bars_for(self, symbol: str) -> int | None:
        return self._bars.get(symbol, self._bars[None])

    def delay_for(self, symbol: str) -> float:
        return self._delays.get(symbol, self._delays[None])

    def conid(self, symbol: str) -> int:
        return conid_for(symbol)

    @property
    def connections(self) -> int:
        """Number of client connections currently open."""
        return len(self._clients)

    # life cycle

    async def start(self) -> FakeGateway:
        self._server = await asyncio.start_server(self._serve, self.host, 0)
        self.port = self._server.sockets[0].getsockname()[1]
        log.debug("fake gateway listening on %s:%d", self.host, self.port)
        return self

    async def stop(self) -> None:
        if self._server is None:
            return
        self._server.close()
        for client in list(self._clients):
            client.writer.close()
        tasks = [c.task for c in self._clients if c.task]
        if tasks:
            await asyncio.wait(tasks, timeout=2)
        await self._server.wait_closed()
        self._server = None

    async def __aenter__(self) -> FakeGateway:
        return await self.start()

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    # wire level

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        client = _Client(writer, task=asyncio.current_task())
        self._clients.append(client)
        try:
            if await reader.readexactly(4) != b"API\0":
                log.debug("connection without API prefix, closing")
                return
            hello = (await self._read(reader)).decode(errors="replace")
            versions = re.match(r"v(\d+)(?:\.\.(\d+))?", hello)
            if not versions:
                log.debug("bad version range %r, closing", hello)
                return
            announced = int(versions.group(2) or versions.group(1))
            client.version = min(announced, SERVER_VERSION)
            stamp = datetime.now(self.timezone).strftime("%Y%m%d %H:%M:%S %Z")
            self._send(client, client.version, stamp)
            while True:
                data = await self._read(reader)
                fields = data.decode(errors="replace").split("\0")
                if fields and fields[-1] == "":
                    fields.pop()
                try:
                    keep = self._handle(client, fields)
                except Exception as exc:
                    log.warning("cannot handle message %r: %r", fields, exc)
                    keep = True
                if not keep:
                    return
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self._clients.remove(client)
            writer.close()

    @staticmethod
    async def _read(reader: asyncio.StreamReader) -> bytes:
        (size,) = struct.unpack(">I", await reader.readexactly(4))
        if size > MAX_MESSAGE:
            raise ConnectionError(f"message of {size} bytes")
        return await reader.readexactly(size)

    @staticmethod
    def _send(client: _Client, *fields) -> None:
        payload = "".join(f"{f}\0" for f in fields).encode()
        client.writer.write(struct.pack(">I", len(payload)) + payload)

    def _error(self, client: _Client, req_id: int, code: int, text: str) -> None:
        extra = [""] if client.version >= 166 else []
        self._send(client, OUT_ERROR, 2, req_id, code, text, *extra)

    # messages

    def _handle(self, client: _Client, fields: list[str]) -> bool:
        """Answer one message; False closes the connection."""
        msg_id = int(fields[0])
        if msg_id == IN_HISTORICAL_DATA:
            return self._historical(client, fields)
        if msg_id == IN_CONTRACT_DETAILS:
            self._contract_details(client, fields)
        elif msg_id == IN_CANCEL_HISTORICAL:
            self.cancels.append(int(fields[2]))
        elif msg_id == IN_START_API:
            client.client_id = int(fields[2])
            self.client_ids.append(client.client_id)
            self._send(client, OUT_MANAGED_ACCOUNTS, 1, self.account)
            self._send(client, OUT_NEXT_VALID_ID, 1, self._next_order_id)
            for code, text in (
                (2104, "Market data farm connection is OK:usfarm"),
                (2106, "HMDS data farm connection is OK:ushmds"),
                (2158, "Sec-def data farm connection is OK:secdefnj"),
            ):
                self._error(client, -1, code, text)
        elif msg_id in self._replies:
            reply = self._replies[msg_id](self, fields)
            if reply:
                self._send(client, *reply)
        else:
            log.debug("ignoring message %s", ",".join(fields))
        return True

    # Start-up and bookkeeping requests answered by their "end" message
    # (None sends nothing).
    _replies = {
        5: lambda gw, f: (53, 1),  # open orders -> openOrderEnd
        # account updates: accountDownloadEnd on subscribing only
        6: lambda gw, f: (54, 1, f[3]) if f[2] == "1" else None,
        7: lambda gw, f: (55, 1, f[2]),  # executions -> execDetailsEnd
        8: lambda gw, f: (OUT_NEXT_VALID_ID, 1, gw._next_order_id),  # ids
        17: lambda gw, f: (OUT_MANAGED_ACCOUNTS, 1, gw.account),
        49: lambda gw, f: (49, 1, int(datetime.now().timestamp())),  # time
        61: lambda gw, f: (62, 1),  # positions -> positionEnd
        62: lambda gw, f: (64, 1, f[2]),  # account summary -> end
        76: lambda gw, f: (74, 1, f[2]),  # account updates multi -> end
        99: lambda gw, f: (102,),  # completed orders -> end
    }

    def _contract_details(self, client: _Client, fields: list[str]) -> None:
        req_id = int(fields[2])
        con_id, symbol, sec_type = int(fields[3] or 0), fields[4], fields[5]
        exchange, currency = fields[10], fields[12]
        self.contract_requests.append(
            dict(
                reqId=req_id,
                conId=con_id,
                symbol=symbol,
                secType=sec_type,
                exchange=exchange,
                currency=currency,
            )
        )
        symbol = self._resolve(con_id, symbol)
        if not symbol or sec_type not in ("", "STK") or currency not in ("", "USD"):
            self._error(client, req_id, 200, NO_SECURITY)
            return
        v = client.version
        head = [OUT_CONTRACT_DATA] + ([8] if v < 164 else [])
        sizes = (
            ["0.0001", "0.0001", "100"] if v >= 164 else ["100"] if v == 163 else []
        )
        self._send(
            client,
            *head,
            req_id,
            symbol,
            "STK",
            "",  # last trade date
            "0",  # strike
            "",  # right
            exchange or "SMART",
            "USD",
            symbol,  # local symbol
            "NMS",  # market name
            "NMS",  # trading class
            conid_for(symbol),
            "0.01",  # min tick
            *(["1"] if v < 164 else []),  # md size multiplier
            "",  # multiplier
            "ACTIVETIM,ADJUST,ALERT,LMT,MKT,STP,STPLMT,TRAIL",
            "SMART,NASDAQ,NYSE,ARCA,BATS,IEX",
            "1",  # price magnifier
            "0",  # underlying conId
            f"{symbol} CORP",
            "NASDAQ",  # primary exchange
            "",  # contract month
            "Technology",
            "Computers",
            "Computers",
            "US/Eastern",
            "",  # trading hours
            "",  # liquid hours
            "",  # ev rule
            "",  # ev multiplier
            0,  # sec id list
            "1",  # agg group
            "",  # under symbol
            "",  # under sec type
            "26,26,26",  # market rule ids
            "",  # real expiration date
            "COMMON",
            *sizes,
        )
        self._send(client, OUT_CONTRACT_DATA_END, 1, req_id)

    def _resolve(self, con_id: int, symbol: str) -> str | None:
        """The known symbol a request refers to, by conId or else by name."""
        if con_id:
            return next((s for s in self.symbols if conid_for(s) == con_id), None)
        return symbol if symbol in self.symbols else None

    def _historical(self, client: _Client, fields: list[str]) -> bool:
        # 20, reqId, 12 contract fields, includeExpired, endDateTime, barSize,
        # duration, useRTH, whatToShow, formatDate, [combo legs], keepUpToDate,
        # chartOptions
        sec_type = fields[4]
        tail = fields[21:]
        if sec_type == "BAG":
            tail = tail[1 + 4 * int(tail[0]) :]
        request = dict(
            reqId=int(fields[1]),
            conId=int(fields[2] or 0),
            symbol=fields[3],
            secType=sec_type,
            exchange=fields[9],
            primaryExchange=fields[10],
            currency=fields[11],
            includeExpired=fields[14] == "1",
            endDateTime=fields[15],
            barSizeSetting=fields[16],
            durationStr=fields[17],
            useRTH=fields[18] == "1",
            whatToShow=fields[19],
            formatDate=int(fields[20] or 0),
            keepUpToDate=tail[0] == "1" if tail else False,
            chartOptions=tail[1] if len(tail) > 1 else "",
            fields=tuple(fields),
        )
        self.requests.append(request)
        symbol = self._resolve(request["conId"], request["symbol"])
        mode = self.mode_for(symbol or request["symbol"])
        if len(self.requests) == self._drop_at:
            self._drop_at = None
            mode = "drop"
        log.debug("historical request %s answered as %s", request, mode)
        if mode == "drop":
            client.writer.close()
            return False
        if mode == "silent":
            return True
        delay = self.delay_for(symbol or request["symbol"])
        if delay:
            asyncio.get_running_loop().call_later(
                delay, self._answer_later, client, request, symbol, mode
            )
        else:
            self._answer(client, request, symbol, mode)
        return True

    def _answer_later(self, client: _Client, request: dict, symbol: str | None, mode: str):
        if client.writer.is_closing():
            return
        self._answer(client, request, symbol, mode)

    def _answer(self, client: _Client, request: dict, symbol: str | None, mode: str) -> None:
        req_id = request["reqId"]
        if not symbol:
            self._error(client, req_id, 200, NO_SECURITY)
        elif request["barSizeSetting"] not in BAR_SIZES:
            self._error(
                client,
                req_id,
                321,
                f"Error validating request.-'bP' : cause - Historical data bar "
                f"size setting is invalid. Legal ones are: {', '.join(BAR_SIZES)}",
            )
        elif mode == "nodata" or self.bars_for(symbol) == 0:
            self._no_data(client, request, symbol)
        else:
            self._send_bars(client, request, symbol)

    def _no_data(self, client: _Client, request: dict, symbol: str) -> None:
        where = f"{symbol}@{request['exchange'] or 'SMART'}"
        self._error(
            client,
            request["reqId"],
            162,
            "Historical Market Data Service error message:HMDS query returned "
            f"no data: {where} {request['whatToShow'].capitalize()}",
        )

    def _send_bars(self, client: _Client, request: dict, symbol: str) -> None:
        now = self.now or datetime.now(self.timezone)
        try:
            end = parse_end(request["endDateTime"], self.timezone, now)
        except (ValueError, KeyError):
            self._error(
                client,
                request["reqId"],
                321,
                "Error validating request.-'bP' : cause - End date/time: "
                f"{request['endDateTime']!r} is not in a supported format",
            )
            return
        count = self.bars_for(symbol)
        bar_size, rth = request["barSizeSetting"], request["useRTH"]
        if count is not None:
            times = bar_times(bar_size, end, count, rth)
        else:
            try:
                times = span_times(bar_size, end, request["durationStr"], rth)
            except ValueError:
                self._error(
                    client,
                    request["reqId"],
                    321,
                    "Error validating request.-'bP' : cause - Historical data "
                    f"duration {request['durationStr']!r} is invalid",
                )
                return
        if not times:
            self._no_data(client, request, symbol)
            return
        if count is not None:
            rows = bar_prices(symbol, len(times))
        else:
            rows = [bar_row(symbol, bar_size, t) for t in times]
        values = []
        for t, row in zip(times, rows):
            values.append(self._stamp(t, request["formatDate"]))
            values.extend(row)
        first = times[0]
        if not isinstance(first, datetime):
            first = datetime.combine(first, time(), EXCHANGE_TZ)
        self._send(
            client,
            OUT_HISTORICAL_DATA,
            request["reqId"],
            self._stamp(first, 1),
            self._stamp(end, 1),
            len(times),
            *values,
        )

    def _stamp(self, t: date | datetime, format_date: int) -> str:
        """A bar time as the gateway writes it."""
        if not isinstance(t, datetime):
            return t.strftime("%Y%m%d")
        if format_date == 2:
            return str(int(t.timestamp()))
        local = t.astimezone(self.timezone)
        return local.strftime("%Y%m%d %H:%M:%S ") + self.timezone.key


@contextmanager
def served(gw: FakeGateway) -> Iterator[FakeGateway]:
    """Run ``gw`` on an event loop of its own in a thread while the block runs.

    For clients in other threads or processes; ``gw.port`` is known on entry.
    """
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="fake-gateway", daemon=True)
    thread.start()
    try:
        asyncio.run_coroutine_threadsafe(gw.start(), loop).result(5)
        yield gw
    finally:
        asyncio.run_coroutine_threadsafe(gw.stop(), loop).result(5)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5)
        loop.close()
