"""Run one command from the shell.

    python -m korvantis.cli [--gateway HOST:PORT] [--client-id N] <command> <words...>

Without ``--gateway`` the command gets a broker client that is never connected.
Options go before the command word; everything from the command word on is
handed to the command. The command prints its own output; this module adds one
summary line and exits 0 on a result, 1 on an error result.
"""

import argparse
import asyncio
import importlib
import logging
import sys
from collections.abc import Mapping

from ib_async import IB

from korvantis.cmds.base import UnknownCommandError, lookup
from korvantis.state import AppState
from parvix.dispatch import apply_argmap

__all__ = ["COMMAND_MODULES", "main", "summarize"]

#: Modules imported before the command word is looked up; importing one registers its commands.
COMMAND_MODULES = ("korvantis.cmds.quotes.kline",)

CONNECT_TIMEOUT = 5


def _gateway_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    try:
        number = int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"port must be a number, got {port!r}") from None
    if not 0 < number < 65536:
        raise argparse.ArgumentTypeError(f"port out of range: {number}")
    return host, number


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m korvantis.cli",
        usage="%(prog)s [-h] [--gateway HOST:PORT] [--client-id N] COMMAND [WORD ...]",
        description="Run one client command, e.g. 'kline AAPL day 100'.",
    )
    parser.add_argument(
        "--gateway",
        type=_gateway_address,
        metavar="HOST:PORT",
        help="broker gateway to connect to; without it the command runs unconnected",
    )
    parser.add_argument(
        "--client-id", type=int, default=1, metavar="N", help="API client id (default 1)"
    )
    parser.add_argument("words", nargs=argparse.REMAINDER, help="command word and its words")
    return parser


def _reason(exc):
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


async def _connect(ib, host, port, client_id):
    # A failed attempt is reported here in one line; keep the library's own
    # failure chatter for it off the terminal.
    lib_logger = logging.getLogger("ib_async")
    saved_level = lib_logger.level
    lib_logger.setLevel(logging.CRITICAL)
    try:
        await ib.connectAsync(host, port, clientId=client_id, timeout=CONNECT_TIMEOUT)
    except Exception as exc:
        print(
            f"gateway {host}:{port} not reachable ({_reason(exc)}); running without it",
            file=sys.stderr,
        )
    finally:
        lib_logger.setLevel(saved_level)


async def _run_command(obj, ib, gateway, client_id):
    if gateway is not None:
        await _connect(ib, *gateway, client_id)
    try:
        return await obj.run()
    finally:
        if ib.isConnected():
            ib.disconnect()


def summarize(word, obj, result):
    """Return ``(line, exit_code)`` describing a command's result in one line."""
    symbol = ""
    if isinstance(result, Mapping):
        symbol = result.get("symbol") or ""
    if not symbol:
        symbol = getattr(obj, "symbol", "") or ""
    head = f"{word} {symbol}" if symbol else word

    if not isinstance(result, Mapping):
        return f"{head}: error: unexpected result {result!r}", 1
    if "error" in result:
        return f"{head}: error: {result['error']}", 1

    bars = result.get("bars")
    count = len(bars) if bars is not None else 0
    notes = []
    if result.get("cached"):
        notes.append("cached")
    if result.get("source"):
        notes.append(f"source {result['source']}")
    tail = f" ({', '.join(notes)})" if notes else ""
    return f"{head}: {count} bars{tail}", 0


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if not args.words:
        parser.error("a command is required, e.g. 'kline AAPL day 100'")
    word, *words = args.words

    for name in COMMAND_MODULES:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            print(f"error: command module {name} is not installed", file=sys.stderr)
    try:
        cls = lookup(word)
    except UnknownCommandError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2

    ib = IB()
    obj = cls()
    obj.state = AppState(ib)
    obj.ib = ib
    apply_argmap(obj, obj.argmap(), words)

    result = asyncio.run(_run_command(obj, ib, args.gateway, args.client_id))
    line, code = summarize(word, obj, result)
    print(line)
    return code


if __name__ == "__main__":
    sys.exit(main())
