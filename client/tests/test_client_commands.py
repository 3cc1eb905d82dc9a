from dataclasses import dataclass, field

import ib_async
import pytest

from korvantis.cmds import base
from korvantis.cmds.base import IOp, UnknownCommandError, command, lookup


@pytest.fixture(autouse=True)
def registry():
    saved = dict(base.COMMANDS)
    yield base.COMMANDS
    base.COMMANDS.clear()
    base.COMMANDS.update(saved)


def make_command(names):
    # Shaped like a real command: dataclass fields without defaults, not constructor arguments.
    @command(names=names)
    @dataclass
    class IOpProbe(IOp):
        symbol: str = field(init=False)
        rest: list = field(init=False)

    return IOpProbe


def test_dataclass_command_builds_without_arguments():
    cls = make_command(["probe"])
    assert type(IOp) is type and type(cls) is type

    obj = cls()
    assert obj.state is None and obj.ib is None
    with pytest.raises(AttributeError):
        obj.symbol  # noqa: B018 - fields stay unset until the framework fills them

    obj.state, obj.ib = "state", "ib"
    assert cls().state is None and IOp.ib is None  # per instance, not on the class


def test_command_registers_every_name_and_returns_class(registry):
    cls = make_command(["probe", "pr"])
    assert cls.__name__ == "IOpProbe"
    assert lookup("probe") is cls and lookup("pr") is cls
    assert registry["probe"] is cls


def test_registering_again_replaces():
    first = make_command(["probe"])
    second = make_command(["probe"])
    assert first is not second
    assert lookup("probe") is second


@pytest.mark.parametrize("word", ["nope", "", "PROBE"])
def test_lookup_unknown_word(word):
    make_command(["probe"])
    with pytest.raises(UnknownCommandError) as info:
        lookup(word)
    assert isinstance(info.value, LookupError)
    assert repr(word) in str(info.value) and "probe" in str(info.value)


@pytest.mark.parametrize(
    "names, error",
    [("probe", TypeError), ([], ValueError), ([""], TypeError), ([None], TypeError)],
)
def test_command_rejects_bad_names(names, error):
    with pytest.raises(error):
        command(names=names)


def test_helpers_star_import_supplies_future():
    namespace = {}
    exec("from korvantis.helpers import *", namespace)
    namespace.pop("__builtins__")
    assert namespace == {"Future": ib_async.Future}
