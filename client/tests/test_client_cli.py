import asyncio
import socket
import subprocess
import sys
from dataclasses import dataclass, field

import ib_async
import pytest

from korvantis import cli
from korvantis.cmds import base
from korvantis.cmds.base import IOp, command
from korvantis.state import AppState
from parvix.dispatch import DArg


@dataclass
class IOpFake(IOp):
    """Records what the framework gave it and answers a preset result."""

    symbol: str = field(init=False)
    rest: list = field(init=False)

    result = None
    seen = None
    error = None

    def argmap(self):
        return [DArg("symbol", convert=str.upper), DArg("*rest")]

    async def run(self):
        type(self).seen = {
            "symbol": self.symbol,
            "rest": self.rest,
            "state": self.state,
            "ib": self.ib,
            "connected": self.state.connected,
        }
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    """The command line reads these; a developer's shell must not steer the tests."""
    for name in ("KLINE_GATEWAY", "KLINE_DEBUG", "LOGURU_LEVEL"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def fake(monkeypatch):
    saved = dict(base.COMMANDS)
    monkeypatch.setattr(cli, "COMMAND_MODULES", ())
    monkeypatch.setattr(IOpFake, "result", {"symbol": "AAPL", "bars": [], "source": "ibkr"})
    monkeypatch.setattr(IOpFake, "seen", None)
    monkeypatch.setattr(IOpFake, "error", None)
    command(names=["fake"])(IOpFake)
    yield IOpFake
    base.COMMANDS.clear()
    base.COMMANDS.update(saved)


class FakeIB:
    """Broker client that accepts a connection without a network."""

    def __init__(self):
        self.connected = False
        self.calls = []

    async def connectAsync(self, host, port, clientId, timeout):
        self.calls.append(("connect", host, port, clientId, timeout))
        self.connected = True

    def isConnected(self):
        return self.connected

    def disconnect(self):
        self.calls.append(("disconnect",))
        self.connected = False


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_command_gets_words_state_and_ib(fake, capsys):
    assert cli.main(["fake", "aapl", "Day", "100"]) == 0
    seen = fake.seen
    assert seen["symbol"] == "AAPL" and seen["rest"] == ["Day", "100"]
    assert isinstance(seen["state"], AppState) and isinstance(seen["ib"], ib_async.IB)
    assert seen["state"].ib is seen["ib"]
    assert seen["connected"] is False
    assert capsys.readouterr().err == ""


def test_options_after_the_command_word_belong_to_the_command(fake):
    cli.main(["fake", "aapl", "--gateway", "x", "-h"])
    assert fake.seen["rest"] == ["--gateway", "x", "-h"]


BARS = [{"close": 1.0}] * 3


@pytest.mark.parametrize(
    "words, result, line, code",
    [
        (["aapl", "day", "3"], {"symbol": "AAPL", "count": 3, "bars": BARS, "source": "ibkr"},
         "fake AAPL: 3 bars (source ibkr)", 0),
        (["aapl"], {"symbol": "AAPL", "bars": BARS, "cached": True, "source": "ibkr"},
         "fake AAPL: 3 bars (cached, source ibkr)", 0),
        (["aapl"], {"symbol": "AAPL", "bars": [], "cached": True}, "fake AAPL: 0 bars (cached)", 0),
        (["aapl", "intraday"], {"symbol": "AAPL", "type": "intraday", "bars": BARS, "source": "cache"},
         "fake AAPL: 3 bars (source cache)", 0),
        (["brk b"], {"symbol": "BRK B", "bars": BARS}, "fake BRK B: 3 bars", 0),
        (["goog"], {"symbol": "GOOGL", "bars": BARS, "source": "ibkr"}, "fake GOOGL: 3 bars (source ibkr)", 0),
        (["aapl"], {"error": "No data returned", "symbol": "AAPL"}, "fake AAPL: error: No data returned", 1),
        (["aapl", "2025-06-01", "2025-01-01"], {"error": "Start must be before end", "start": "x", "end": "y"},
         "fake AAPL: error: Start must be before end", 1),
        (["aapl"], None, "fake AAPL: error: unexpected result None", 1),
    ],
)
def test_summary_line_and_exit_code(fake, capsys, words, result, line, code):
    fake.result = result
    assert cli.main(["fake", *words]) == code
    assert capsys.readouterr().out.splitlines() == [line]


def test_summary_of_an_error_without_symbol():
    # The command line asks for a symbol before it runs a command; a result
    # without one still sums up without it.
    obj = IOpFake()
    assert cli.summarize("fake", obj, {"error": "No symbol provided"}) == (
        "fake: error: No symbol provided", 1)


def test_unknown_command(fake, capsys):
    assert cli.main(["nosuch", "AAPL"]) == 2
    err = capsys.readouterr().err
    assert "'nosuch'" in err and "fake" in err


@pytest.mark.parametrize(
    "argv",
    [[], ["--gateway", "127.0.0.1:4002"], ["--gateway", "nohost", "fake"], ["--gateway", "h:abc", "fake"],
     ["--gateway", "h:0", "fake"], ["--gateway", "h:70000", "fake"], ["--gateway", ":4002", "fake"],
     ["--client-id", "x", "fake"]],
)
def test_bad_command_lines_exit_2(fake, capsys, argv):
    with pytest.raises(SystemExit) as info:
        cli.main(argv)
    assert info.value.code == 2
    assert "usage:" in capsys.readouterr().err
    assert fake.seen is None


def test_gateway_connects_and_disconnects(fake, monkeypatch):
    ib = FakeIB()
    monkeypatch.setattr(cli, "IB", lambda: ib)
    assert cli.main(["--gateway", "127.0.0.1:4002", "--client-id", "7", "fake", "aapl"]) == 0
    assert fake.seen["connected"] is True and fake.seen["ib"] is ib
    assert ib.calls == [("connect", "127.0.0.1", 4002, 7, 5), ("disconnect",)]


def test_gateway_default_client_id_and_disconnect_after_failure(fake, monkeypatch):
    ib = FakeIB()
    monkeypatch.setattr(cli, "IB", lambda: ib)
    fake.error = RuntimeError("boom")
    assert cli.main(["--gateway", "localhost:4001", "fake", "aapl"]) == 1
    assert ib.calls == [("connect", "localhost", 4001, 1, 5), ("disconnect",)]


FAKE_COMMAND_MODULE = """
from dataclasses import dataclass, field
from korvantis.cmds.base import IOp, command
from parvix.dispatch import DArg

@command(names=["fake"])
@dataclass
class IOpFake(IOp):
    symbol: str = field(init=False)
    rest: list = field(init=False)

    def argmap(self):
        return [DArg("symbol", convert=str.upper), DArg("*rest")]

    async def run(self):
        source = "gateway" if self.state.connected else "fallback"
        return {"symbol": self.symbol, "bars": [], "source": source}
"""


def test_unreachable_gateway_reports_one_line_and_runs_unconnected(tmp_path):
    # In a fresh process, so that the broker library's own logging reaches stderr
    # as it would for a user.
    (tmp_path / "fake_cmd_mod.py").write_text(FAKE_COMMAND_MODULE)
    port = closed_port()
    script = (
        "import sys; from korvantis import cli; cli.COMMAND_MODULES = ('fake_cmd_mod',); "
        f"sys.exit(cli.main(['--gateway', '127.0.0.1:{port}', 'fake', 'aapl']))"
    )
    proc = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    err = proc.stderr.splitlines()
    assert len(err) == 1, proc.stderr
    assert err[0].startswith(f"gateway 127.0.0.1:{port} not reachable (ConnectionRefusedError")
    assert err[0].endswith("); running without it")
    assert proc.stdout.splitlines() == ["fake AAPL: 0 bars (source fallback)"]


def test_missing_command_module_is_reported(fake, monkeypatch, capsys):
    monkeypatch.setattr(cli, "COMMAND_MODULES", ("korvantis.cmds.quotes.not_built",))
    assert cli.main(["fake", "aapl"]) == 0
    assert "korvantis.cmds.quotes.not_built is not installed" in capsys.readouterr().err


def test_broken_command_module_import_is_a_failure(fake, monkeypatch, tmp_path, capsys):
    (tmp_path / "broken_cmd_mod.py").write_text("import no_such_dependency_xyz\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(cli, "COMMAND_MODULES", ("broken_cmd_mod",))
    assert cli.main(["fake", "aapl"]) == 1
    assert capsys.readouterr().err.splitlines() == [
        "fake AAPL: error: ModuleNotFoundError: No module named 'no_such_dependency_xyz'"]
    assert fake.seen is None


def test_runs_as_module():
    proc = subprocess.run(
        [sys.executable, "-m", "korvantis.cli"], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 2
    assert "usage: python -m korvantis.cli" in proc.stderr


class QualifyingIB:
    """Answers contract qualification the way the library does: fields filled in place."""

    def __init__(self, known):
        self.known = known
        self.asked = []

    async def qualifyContractsAsync(self, *contracts):
        self.asked.extend(contracts)
        out = []
        for c in contracts:
            match = self.known.get(c.symbol)
            if match:
                c.conId, c.symbol, c.primaryExchange = match
                out.append(c)
            else:
                out.append(None)
        return out


def test_resolver_answers_qualified_contract():
    ib = QualifyingIB({"BRK.B": (72063691, "BRK B", "NYSE")})
    symbol, contract = asyncio.run(AppState(ib).positionalQuoteRepopulate("BRK.B"))
    assert symbol == "BRK B"
    assert contract is ib.asked[0] and isinstance(contract, ib_async.Stock)
    assert (contract.conId, contract.exchange, contract.currency) == (72063691, "SMART", "USD")


def test_resolver_unknown_symbol():
    ib = QualifyingIB({})
    assert asyncio.run(AppState(ib).positionalQuoteRepopulate("ZZZZ")) == (None, None)


@pytest.mark.parametrize(
    "ib, connected",
    [(None, False), (ib_async.IB(), False), (FakeIB(), False)],
)
def test_connected_flag(ib, connected):
    assert AppState(ib).connected is connected


def test_connected_follows_the_client():
    ib = FakeIB()
    state = AppState(ib)
    ib.connected = True
    assert state.connected is True
