"""The command line as a user meets it: ./kline, its set-up scripts and make demo.

Every test runs a real process. Gateways are the fake one of fakegw.py on a
free loopback port, served from a thread of this process; Yahoo Finance
requests die at a dead local proxy.
"""

from __future__ import annotations

import ctypes
import os
import platform
import pty
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import korvantis.cmds.quotes.kline as kline_module
from fakegw import FakeGateway, served

pytestmark = pytest.mark.timeout(90)

ROOT = Path(__file__).resolve().parent.parent
KLINE = ROOT / "kline"
OWN_VARIABLES = ("KLINE_GATEWAY", "KLINE_DEBUG", "KLINE_PYTHON", "LOGURU_LEVEL")
# The sanitizer run's settings stay out of the user's shell: make, bash and the
# installed module run as they would for a user.
SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC", "ASAN_OPTIONS",
                       "UBSAN_OPTIONS")
LOG_LINE = re.compile(r"(TRACE|DEBUG|INFO|SUCCESS|WARNING|ERROR|CRITICAL) +\S")


def user_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in OWN_VARIABLES and k not in SANITIZER_VARIABLES
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(HTTPS_PROXY="http://127.0.0.1:9", XDG_CACHE_HOME=str(tmp_path / "cache"))
    env.update(extra)
    return env


def kline(tmp_path, *words, env=None, timeout=60):
    return subprocess.run([str(KLINE), *words], capture_output=True, text=True,
                          timeout=timeout, cwd=tmp_path, env=env or user_env(tmp_path))


@pytest.fixture
def gateway():
    with served(FakeGateway(now=None)) as gw:
        yield gw


def command_usage():
    import inspect

    return inspect.cleandoc(kline_module.IOpKline.__doc__)


# ---- help, usage and exit codes ----


@pytest.mark.parametrize("words, code, stream", [
    pytest.param(["-h"], 0, "stdout", id="-h"),
    pytest.param(["--help"], 0, "stdout", id="--help"),
    pytest.param(["--gateway", "127.0.0.1:4002", "--help"], 0, "stdout", id="help after an option"),
    pytest.param([], 2, "stderr", id="no symbol"),
])
def test_help_and_usage(tmp_path, words, code, stream):
    proc = kline(tmp_path, *words)
    assert proc.returncode == code
    text = getattr(proc, stream)
    # the command's own usage text, read from the class
    assert command_usage() in text
    assert "Fetch candlestick / OHLCV data via IBKR." in text
    for option in ("--gateway HOST:PORT", "--client-id N", "-q, --quiet", "--debug",
                   "KLINE_GATEWAY", "KLINE_DEBUG", "LOGURU_LEVEL", "HTTPS_PROXY"):
        assert option in text
    assert text.startswith("usage: kline [options] <symbol>")
    if code == 2:
        assert proc.stdout == ""
        assert proc.stderr.splitlines()[-1] == "kline: error: a symbol is required"
    else:
        assert proc.stderr == ""


@pytest.mark.parametrize("words, message", [
    (["--HELP"], "unknown option '--HELP'"),
    (["-x", "AAPL"], "unknown option '-x'"),
    (["--gateway"], "option --gateway needs a value"),
    (["--gateway", "nohost", "AAPL"], "option --gateway: expected HOST:PORT, got 'nohost'"),
    (["--client-id", "seven", "AAPL"], "option --client-id: expected a whole number, got 'seven'"),
])
def test_bad_options_are_usage_errors(tmp_path, words, message):
    proc = kline(tmp_path, *words)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert f"kline: error: {message}" in proc.stderr.splitlines()
    assert "Traceback" not in proc.stderr


def test_client_options_through_the_wrapper(tmp_path, gateway):
    proc = kline(tmp_path, "--gateway", f"127.0.0.1:{gateway.port}", "--client-id", "7",
                 "AAPL", "day", "10")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "kline AAPL: 10 bars (source ibkr)"
    assert gateway.client_ids == [7]
    [req] = gateway.requests
    assert (req["symbol"], req["barSizeSetting"]) == ("AAPL", "1 day")


def test_gateway_from_the_environment_and_words_after_the_symbol(tmp_path, gateway):
    env = user_env(tmp_path, KLINE_GATEWAY=f"127.0.0.1:{gateway.port}")
    proc = kline(tmp_path, "msft", "week", "5", "--help", env=env)
    assert proc.returncode == 0, proc.stderr
    # --help after the symbol is one of the command's words, which it ignores
    assert proc.stdout.splitlines()[-1] == "kline MSFT: 5 bars (source ibkr)"
    assert gateway.client_ids == [1]


def test_through_a_symlink_on_path(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "kline").symlink_to(KLINE)
    env = user_env(tmp_path, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    proc = subprocess.run(["kline", "--help"], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr
    assert command_usage() in proc.stdout


# ---- failures ----


@pytest.mark.parametrize("debug", [None, "env", "flag"])
def test_exception_out_of_run(tmp_path, debug):
    # A date-shaped word that is no date: the fallback's ValueError leaves run().
    env = user_env(tmp_path, **({"KLINE_DEBUG": "1"} if debug == "env" else {}))
    words = (["--debug"] if debug == "flag" else []) + ["AAPL", "2025-13-45"]
    proc = kline(tmp_path, *words, env=env)
    assert proc.returncode == 1
    assert proc.stdout == ""
    err = proc.stderr.splitlines()
    one_line = "kline AAPL: error: ValueError: month must be in 1..12"
    if debug is None:
        assert err[-1] == one_line
        assert "Traceback" not in proc.stderr
    else:
        assert "Traceback (most recent call last):" in err
        assert err[-1] == "ValueError: month must be in 1..12"
        assert one_line not in err


def test_error_result_exits_1(tmp_path):
    proc = kline(tmp_path, "AAPL", "day", "5")
    assert proc.returncode == 1
    assert proc.stdout.splitlines() == ["kline AAPL: error: No data returned"]


# Runs a command with SIGINT at its default, as a shell's foreground job has it:
# a test run started in the background of a script inherits SIGINT ignored,
# and so would the command (which then rightly ignores Ctrl-C).
AS_AT_A_TERMINAL = [sys.executable, "-c",
                    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                    "os.execv(sys.argv[1], sys.argv[1:])"]


def helper_thread_of(pid):
    """A thread of process `pid` other than its main thread (numpy's workers, for one), or None."""
    tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    return next((t for t in tids if t != pid), None)


def interrupt_thread(pid, tid):
    """SIGINT to one thread of a process, as the kernel may deliver a Ctrl-C to any of them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(234, pid, tid, signal.SIGINT) != 0:  # tgkill on x86-64
        raise OSError(ctypes.get_errno(), "tgkill")


@pytest.mark.parametrize("receiver", ["process", "helper-thread"])
def test_ctrl_c_while_waiting_on_a_silent_gateway(tmp_path, gateway, receiver):
    gateway.set_mode("silent")
    proc = subprocess.Popen(
        [*AS_AT_A_TERMINAL, str(KLINE), "--gateway", f"127.0.0.1:{gateway.port}", "AAPL", "day", "100"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
        env=user_env(tmp_path))
    try:
        deadline = time.monotonic() + 30
        while not gateway.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        assert gateway.requests, "the command never asked the gateway"
        assert gateway.connections == 1
        if receiver == "process":
            proc.send_signal(signal.SIGINT)
        else:
            # The event loop sleeps in select() in the main thread while the
            # request is outstanding; a Ctrl-C that lands on another thread
            # must still wake it.
            tid = helper_thread_of(proc.pid)
            if tid is None or platform.machine() != "x86_64":
                pytest.skip("no helper thread to receive the signal")
            interrupt_thread(proc.pid, tid)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 130
    assert err.splitlines()[-1] == "kline AAPL: interrupted"
    assert [line for line in err.splitlines() if not LOG_LINE.match(line)] == [
        "kline AAPL: interrupted"]
    assert out == ""
    deadline = time.monotonic() + 5
    while gateway.connections and time.monotonic() < deadline:
        time.sleep(0.05)
    assert gateway.connections == 0


def test_closed_pipe_ends_quietly(tmp_path, gateway):
    gateway.set_bars(2000)  # a table far larger than a pipe's buffer
    shell = (f"set -o pipefail; '{KLINE}' --gateway 127.0.0.1:{gateway.port} AAPL 1m 2000 "
             "| head -2")
    proc = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env=user_env(tmp_path))
    assert proc.returncode == 141  # as a tool that SIGPIPE ends
    lines = proc.stdout.splitlines()
    assert lines[0] == "AAPL 1m (2000 bars)"
    assert lines[1].split() == ["date", "open", "high", "low", "close", "volume", "average",
                                "barCount"]
    assert len(lines) == 2
    assert all(LOG_LINE.match(line) for line in proc.stderr.splitlines()), proc.stderr
    assert "falling back" not in proc.stderr  # the broker's answer stood
    assert len(gateway.requests) == 1


# ---- log lines ----


@pytest.mark.parametrize("words, extra, info_shown", [
    ([], {}, True),
    (["-q"], {}, False),
    (["--quiet"], {}, False),
    ([], {"LOGURU_LEVEL": "WARNING"}, False),
    ([], {"LOGURU_LEVEL": "debug"}, True),
])
def test_log_lines_fit_a_terminal(tmp_path, gateway, words, extra, info_shown):
    gateway.set_mode("nodata", symbol="MSFT")
    port = f"127.0.0.1:{gateway.port}"
    proc = kline(tmp_path, *words, "--gateway", port, "MSFT", "day", "5",
                 env=user_env(tmp_path, **extra))
    err = proc.stderr.splitlines()
    assert err and all(LOG_LINE.match(line) for line in err), proc.stderr
    for marker in ("__main__", "concurrent.futures", "_run_command", " | "):
        assert marker not in proc.stderr
    assert "\x1b[" not in proc.stderr  # no colour off a terminal
    assert ("WARNING  [MSFT] IBKR returned error (No data returned), falling back to yfinance"
            in err)
    assert any(line.startswith("INFO     [MSFT] kline: period=day") for line in err) is info_shown


def test_bad_log_level_is_a_usage_error(tmp_path):
    proc = kline(tmp_path, "AAPL", env=user_env(tmp_path, LOGURU_LEVEL="LOUD"))
    assert proc.returncode == 2
    assert "kline: error: LOGURU_LEVEL: unknown log level 'LOUD'" in proc.stderr.splitlines()
    assert "Traceback" not in proc.stderr


def test_colour_on_a_terminal(tmp_path):
    leader, follower = pty.openpty()
    try:
        proc = subprocess.run([str(KLINE), "AAPL", "day", "5"], stdout=subprocess.PIPE,
                              stderr=follower, timeout=60, cwd=tmp_path, env=user_env(tmp_path))
        os.close(follower)
        follower = None
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    text = b"".join(chunks).decode()
    assert proc.returncode == 1
    assert "\x1b[" in text
    assert "[AAPL] No gateway, using yfinance fallback" in text


# ---- set-up ----


def no_python_path(tmp_path):
    """A PATH with bash and find, an apt that has no python3.13, and no python3.13."""
    if Path("/usr/bin/python3.13").exists():
        pytest.skip("this machine has /usr/bin/python3.13")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "find"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    (bin_dir / "apt-get").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "apt-cache").write_text("#!/bin/sh\necho 'E: No packages found' >&2\nexit 100\n")
    for stub in ("apt-get", "apt-cache"):
        (bin_dir / stub).chmod(0o755)
    return user_env(tmp_path, PATH=str(bin_dir), HOME=str(tmp_path),
                    PYENV_ROOT=str(tmp_path / "no-pyenv"))


def test_find_python_without_cpython_313_says_so_in_one_line(tmp_path):
    env = no_python_path(tmp_path)
    proc = subprocess.run(["/bin/bash", str(ROOT / "scripts" / "find-python.sh")],
                          capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 1
    [line] = proc.stdout.splitlines()
    assert line.startswith("needs CPython 3.13: none found")
    assert "apt has no python3.13 package" in line
    # the one progress line of the apt look-up, nothing of apt's own
    assert proc.stderr.splitlines() == [
        "set-up: looking for python3.13 in apt's packages (apt-get update)"]


def test_set_up_without_cpython_313_stops_with_one_line(tmp_path):
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    shutil.copy(ROOT / "Makefile", checkout)
    shutil.copytree(ROOT / "scripts", checkout / "scripts")
    for name in ("src", "client"):
        (checkout / name).mkdir()
    env = no_python_path(tmp_path)
    proc = subprocess.run([shutil.which("make"), "-s", "setup"], capture_output=True, text=True,
                          timeout=60, cwd=checkout, env=env)
    assert proc.returncode == 2
    lines = [line for line in proc.stderr.splitlines() if not line.startswith("set-up: ")]
    assert len(lines) == 1, proc.stderr
    assert "*** needs CPython 3.13: none found" in lines[0]
    assert not (checkout / ".venv").exists()


def test_find_python_rejects_an_interpreter_that_is_not_313(tmp_path):
    env = user_env(tmp_path, KLINE_PYTHON="/bin/sh")
    proc = subprocess.run([str(ROOT / "scripts" / "find-python.sh")], capture_output=True,
                          text=True, timeout=60, env=env)
    assert proc.returncode == 1
    assert proc.stdout == ("needs CPython 3.13: KLINE_PYTHON=/bin/sh is no CPython 3.13 "
                           "with venv and headers\n")
    env["KLINE_PYTHON"] = sys.executable
    proc = subprocess.run([str(ROOT / "scripts" / "find-python.sh")], capture_output=True,
                          text=True, timeout=60, env=env)
    assert (proc.returncode, proc.stdout) == (0, f"{sys.executable}\n")


# ---- the demo ----


@pytest.mark.parametrize("words, title, check", [
    pytest.param("AAPL day 20", "AAPL day (20 bars)",
                 lambda rows: len(rows) == 20, id="latest 20"),
    pytest.param("msft 2025-01-02 2025-03-31 day", "MSFT day 2025-01-02 ~ 2025-03-31",
                 lambda rows: rows[0][0] == "2025-01-02" and rows[-1][0] == "2025-03-31",
                 id="the range asked"),
    pytest.param("AAPL intraday", "AAPL Intraday",
                 lambda rows: 0 < len(rows) <= 390 and len({r[0] for r in rows}) == 1
                 and rows[0][1] in ("04:00", "09:30"), id="one session"),
])
def test_make_demo_prints_a_table_from_the_gateway(tmp_path, words, title, check):
    env = user_env(tmp_path)
    env.pop("MAKEFLAGS", None)
    proc = subprocess.run([shutil.which("make"), "-s", "-C", str(ROOT), "demo", f"ARGS={words}"],
                          capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == title
    assert lines[1].split() == ["date", "open", "high", "low", "close", "volume", "average",
                                "barCount"]
    rows = [line.split() for line in lines[2:-1]]
    assert check(rows)
    assert re.fullmatch(rf"kline {words.split()[0].upper()}: {len(rows)} bars \(source ibkr\)",
                        lines[-1])
    assert all(len(line) <= 80 for line in lines)
    # every price column keeps one number of decimals
    for column in range(-7, -3):
        assert len({len(r[column].partition(".")[2]) for r in rows}) == 1
    assert proc.stderr.splitlines()[0].startswith("demo: loopback test gateway on 127.0.0.1:")
