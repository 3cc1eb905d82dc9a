"""Run one command from the shell.

    python -m korvantis.cli [options] <command> [options] <symbol> [word ...]

Options stand before the command word or between it and the symbol; every
word from the symbol on is handed to the command. Without a gateway the
command gets a broker client that is never connected. The command prints its
own output; this module adds one summary line.

Exit status: 0 a result, 1 an error result or a failure, 2 a usage error,
130 interrupted, 141 standard output closed before the end.
"""

import asyncio
import contextlib
import importlib
import inspect
import logging
import os
import signal
import socket
import sys
import threading
import traceback
from collections.abc import Mapping
from dataclasses import dataclass

# loguru reads LOGURU_LEVEL when it is first imported and fails on a level it
# does not know; keep the variable away from that import and check it in main().
_LOGURU_LEVEL = os.environ.pop("LOGURU_LEVEL", None)
try:
    from loguru import logger
finally:
    if _LOGURU_LEVEL is not None:
        os.environ["LOGURU_LEVEL"] = _LOGURU_LEVEL

from ib_async import IB  # noqa: E402

from korvantis.cmds.base import COMMANDS, UnknownCommandError, lookup  # noqa: E402
from korvantis.state import AppState  # noqa: E402
from parvix.dispatch import apply_argmap  # noqa: E402
from parvix.frame import discard_stdout, stdout_closed  # noqa: E402

__all__ = ["COMMAND_MODULES", "configure_logging", "main", "summarize"]

#: Modules imported before the command word is looked up; importing one registers its commands.
COMMAND_MODULES = ("korvantis.cmds.quotes.kline",)

CONNECT_TIMEOUT = 5

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_CLOSED = 0, 1, 2, 130, 141

PROG = "python -m korvantis.cli"
LOG_FORMAT = "<level>{level: <8}</level> {message}"

OPTIONS_HELP = """\
Options (before the symbol):
  -h, --help           show this help and exit
  --gateway HOST:PORT  broker gateway's API port; without one the command runs
                       unconnected and answers from Yahoo Finance
  --client-id N        API client id at the gateway (default 1)
  -q, --quiet          log warnings and errors only
  --debug              show the full traceback of a failure

Environment:
  KLINE_GATEWAY=HOST:PORT  gateway to use when --gateway is not given
  KLINE_DEBUG=1            same as --debug
  LOGURU_LEVEL=LEVEL       log level: DEBUG, INFO (default), WARNING, ERROR;
                           -q sets WARNING
  HTTPS_PROXY=URL          proxy for the Yahoo Finance requests

Exit status: 0 a result, 1 an error result or a failure, 2 a usage error,
130 interrupted, 141 output closed early (as by | head)."""


class UsageError(Exception):
    """A command line that cannot be run; ``prog`` is the name its message starts with."""

    def __init__(self, message, prog=PROG):
        super().__init__(message)
        self.prog = prog


@dataclass
class Options:
    gateway: tuple | None = None
    client_id: int = 1
    quiet: bool = False
    debug: bool = False
    help: bool = False


def _gateway_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise ValueError(f"expected HOST:PORT, got {text!r}")
    try:
        number = int(port)
    except ValueError:
        raise ValueError(f"port must be a number, got {port!r}") from None
    if not 0 < number < 65536:
        raise ValueError(f"port out of range: {number}")
    return host, number


def _client_id(text):
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"expected a whole number, got {text!r}") from None


_VALUED = {"--gateway": ("gateway", _gateway_address), "--client-id": ("client_id", _client_id)}
_FLAGS = {"-h": "help", "--help": "help", "-q": "quiet", "--quiet": "quiet", "--debug": "debug"}


def _truthy(text):
    return text.strip().lower() not in ("", "0", "no", "false", "off")


def parse_command_line(argv, environ):
    """Return ``(options, command_word, words)``; raise UsageError for a bad line.

    ``command_word`` is None when the line names no command; ``words`` are the
    words from the symbol on.
    """
    opts = Options(debug=_truthy(environ.get("KLINE_DEBUG", "")))
    gateway = environ.get("KLINE_GATEWAY", "").strip()
    if gateway:
        try:
            opts.gateway = _gateway_address(gateway)
        except ValueError as exc:
            raise UsageError(f"KLINE_GATEWAY: {exc}") from None
    word = None
    i = 0
    while i < len(argv):
        arg = argv[i]
        prog = word or PROG
        if arg == "--":
            i += 1
            if word is None and i < len(argv):
                word, i = argv[i], i + 1
            break
        if not arg.startswith("-") or arg == "-":
            if word is not None:
                break
            word, i = arg, i + 1
            continue
        name, eq, value = arg.partition("=")
        if name in _FLAGS and not eq:
            setattr(opts, _FLAGS[name], True)
            i += 1
        elif name in _VALUED:
            if not eq:
                if i + 1 >= len(argv):
                    raise UsageError(f"option {name} needs a value", prog)
                value = argv[i + 1]
                i += 1
            i += 1
            attr, convert = _VALUED[name]
            try:
                setattr(opts, attr, convert(value))
            except ValueError as exc:
                raise UsageError(f"option {name}: {exc}", prog) from None
        else:
            raise UsageError(f"unknown option {arg!r}", prog)
    return opts, word, argv[i:]


def _general_help():
    known = ", ".join(sorted(COMMANDS)) or "none installed"
    return (
        f"usage: {PROG} [options] <command> [options] <symbol> [word ...]\n\n"
        f"Run one client command, e.g. 'kline AAPL day 100'. Commands: {known}.\n"
        f"'{PROG} <command> --help' shows the command's own usage.\n\n{OPTIONS_HELP}"
    )


def _usage_line(prog):
    if prog == PROG:
        return f"usage: {PROG} [options] <command> [options] <symbol> [word ...]"
    return f"usage: {prog} [options] <symbol> [word ...]"


def command_help(word, cls):
    """The help of one command: its own usage text (the class docstring), then the options."""
    usage = inspect.cleandoc(cls.__doc__ or "")
    return f"{_usage_line(word)}\n\n{usage}\n\n{OPTIONS_HELP}"


def _usage_error(exc):
    print(f"{_usage_line(exc.prog)}\n{exc.prog}: error: {exc}", file=sys.stderr)
    print(f"Try '{exc.prog} --help' for more.", file=sys.stderr)
    raise SystemExit(EXIT_USAGE)


def _write_stderr(text):
    sys.stderr.write(text)


class _LibraryLog(logging.Handler):
    """Hands the standard-library log records of the libraries to loguru."""

    def emit(self, record):
        try:
            level = logger.level(record.levelname).name
        except ValueError:
            level = record.levelno
        source = record.name.partition(".")[0]
        logger.opt(exception=record.exc_info).log(level, "{}: {}", source, record.getMessage())


def configure_logging(level="INFO"):
    """Log lines for a terminal: level and message on standard error, colour on a tty only.

    Replaces every loguru handler, so calling it again reconfigures rather than
    adds; warnings and errors that libraries log through ``logging`` take the
    same form. Raises ValueError for an unknown level.
    """
    if isinstance(level, str):
        level = level.strip().upper()
        if level.isdigit():
            level = int(level)
    logger.remove()
    colour = bool(getattr(sys.stderr, "isatty", None) and sys.stderr.isatty())
    try:
        logger.add(_write_stderr, level=level, format=LOG_FORMAT, colorize=colour)
    except (ValueError, TypeError):
        logger.add(_write_stderr, level="INFO", format=LOG_FORMAT, colorize=colour)
        raise ValueError(f"unknown log level {level!r}") from None
    root = logging.getLogger()
    if not any(isinstance(h, _LibraryLog) for h in root.handlers):
        root.addHandler(_LibraryLog())
    if root.level == logging.NOTSET or root.level > logging.WARNING:
        root.setLevel(logging.WARNING)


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


@contextlib.contextmanager
def _signals_wake_the_loop(loop):
    """Let a signal that lands on any thread wake the event loop.

    The loop sleeps in select() in the main thread while a request is out;
    the kernel may hand a Ctrl-C to another thread (numpy's workers, for
    one), and the interpreter then runs its handler (asyncio's, which
    cancels the command) only once the main thread wakes. A byte written to
    this socket on every signal wakes it at once.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    receiver, sender = socket.socketpair()
    receiver.setblocking(False)
    sender.setblocking(False)
    loop.add_reader(receiver.fileno(), _drain, receiver)
    previous = signal.set_wakeup_fd(sender.fileno(), warn_on_full_buffer=False)
    try:
        yield
    finally:
        signal.set_wakeup_fd(previous)
        loop.remove_reader(receiver.fileno())
        receiver.close()
        sender.close()


def _drain(sock):
    try:
        while sock.recv(512):
            pass
    except (BlockingIOError, InterruptedError):
        pass


async def _run_command(obj, ib, gateway, client_id):
    with _signals_wake_the_loop(asyncio.get_running_loop()):
        try:
            if gateway is not None:
                await _connect(ib, *gateway, client_id)
            return await obj.run()
        finally:
            # Also on Ctrl-C, which cancels this task: the gateway sees the client leave.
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
        return f"{head}: error: unexpected result {result!r}", EXIT_FAILED
    if "error" in result:
        return f"{head}: error: {result['error']}", EXIT_FAILED

    bars = result.get("bars")
    count = len(bars) if bars is not None else 0
    notes = []
    if result.get("cached"):
        notes.append("cached")
    if result.get("source"):
        notes.append(f"source {result['source']}")
    tail = f" ({', '.join(notes)})" if notes else ""
    return f"{head}: {count} bars{tail}", EXIT_OK


def _import_command_modules():
    for name in COMMAND_MODULES:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            print(f"error: command module {name} is not installed", file=sys.stderr)


def _invoke(word, cls, words, opts):
    ib = IB()
    obj = cls()
    obj.state = AppState(ib)
    obj.ib = ib
    apply_argmap(obj, obj.argmap(), words)
    result = asyncio.run(_run_command(obj, ib, opts.gateway, opts.client_id))
    line, code = summarize(word, obj, result)
    print(line)
    sys.stdout.flush()
    return code


def main(argv=None, environ=None):
    """Run the command line ``argv`` (default: the process's); return the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    environ = os.environ if environ is None else environ
    try:
        opts, word, words = parse_command_line(argv, environ)
        level = "WARNING" if opts.quiet else environ.get("LOGURU_LEVEL", "").strip() or "INFO"
        try:
            configure_logging(level)
        except ValueError as exc:
            raise UsageError(f"LOGURU_LEVEL: {exc}", word or PROG) from None
    except UsageError as exc:
        _usage_error(exc)
    if word is None and not opts.help:
        _usage_error(UsageError("a command is required, e.g. 'kline AAPL day 100'"))

    head = f"{word} {words[0].upper()}" if word and words else word or PROG
    try:
        _import_command_modules()
        if word is None:
            print(_general_help())
            return EXIT_OK
        try:
            cls = lookup(word)
        except UnknownCommandError as exc:
            print(f"error: {exc}", file=sys.stderr)
            return EXIT_USAGE
        if opts.help:
            print(command_help(word, cls))
            return EXIT_OK
        if not words:
            print(command_help(word, cls), file=sys.stderr)
            print(f"{word}: error: a symbol is required", file=sys.stderr)
            return EXIT_USAGE
        code = _invoke(word, cls, words, opts)
    except KeyboardInterrupt:
        print(f"{head}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        discard_stdout()
        return EXIT_CLOSED
    except Exception as exc:
        if opts.debug:
            traceback.print_exc()
        else:
            print(f"{head}: error: {_reason(exc)}", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_CLOSED if stdout_closed() else code


if __name__ == "__main__":
    sys.exit(main())
