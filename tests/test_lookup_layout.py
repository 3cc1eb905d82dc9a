"""Attribute reads and writes on the command and its client objects follow
every way Python lets a caller change where an attribute lives.

The command remembers, per attribute name and class version, where an
instance keeps its value; these cases change the instance itself (its
__dict__ made, written, replaced or grown past the class's shared layout,
an attribute deleted or shadowed) or give the class a descriptor after the
look-ups were warmed by two runs, and check the next run sees the change.
"""

from __future__ import annotations

import pytest

from conftest import FakeIB, FakeState, kline, make_command, minute_bars, run


@pytest.fixture(autouse=True)
def quiet(logs, printed):
    return logs


def warmed(symbol="AAPL"):
    """A command whose intraday request has been answered (so runs are cache hits), run twice."""
    cmd = make_command(symbol, ["intraday"], ib=FakeIB(minute_bars(5)))
    for _ in range(2):
        assert run(cmd.run())["symbol"] == symbol
    return cmd


def symbol_of(cmd):
    return run(cmd.run())["symbol"]


def write_through_vars(cmd):
    vars(cmd)["symbol"] = "MSFT"


def replace_dict(cmd):
    cmd.__dict__ = dict(vars(cmd), symbol="IBM")


def grow_past_shared_layout(cmd):
    for i in range(40):
        setattr(cmd, f"extra{i}", i)
    cmd.symbol = "NVDA"


def non_text_key(cmd):
    vars(cmd)[1] = "one"
    cmd.symbol = "AMD"


@pytest.mark.parametrize(
    "change, expected",
    [
        (write_through_vars, "MSFT"),
        (replace_dict, "IBM"),
        (grow_past_shared_layout, "NVDA"),
        (non_text_key, "AMD"),
    ],
    ids=["vars-written", "dict-replaced", "grown-past-layout", "non-text-key"],
)
def test_instance_changes_are_seen_at_the_next_read(change, expected):
    cmd = warmed()
    change(cmd)
    assert [symbol_of(cmd), symbol_of(cmd)] == [expected, expected]


def test_deleted_field_raises_the_interpreters_error():
    cmd = warmed()
    del cmd.symbol
    with pytest.raises(AttributeError, match="'IOpKline' object has no attribute 'symbol'"):
        run(cmd.run())
    cmd.symbol = "AAPL"
    assert symbol_of(cmd) == "AAPL"


def test_a_property_added_to_the_class_takes_precedence_and_goes_again(monkeypatch):
    cmd = warmed()
    seen = []

    def read(self):
        return "PROP"

    def write(self, value):
        seen.append(value)

    monkeypatch.setattr(kline.IOpKline, "symbol", property(read, write), raising=False)
    assert [symbol_of(cmd), symbol_of(cmd)] == ["PROP", "PROP"]
    # the resolver's answer is written through the property's setter
    assert seen == ["PROP", "PROP"]
    monkeypatch.undo()
    assert symbol_of(cmd) == "AAPL"


def test_resolved_symbol_written_where_the_instance_keeps_it():
    cmd = warmed()
    cmd.state = FakeState(resolve=("RSLV", kline.Future("ES", "202512", "CME")))
    view = vars(cmd)  # the instance dict made before the write
    result = run(cmd.run())
    assert result["symbol"] == "RSLV" and view["symbol"] == "RSLV" and cmd.symbol == "RSLV"


def test_class_changed_to_a_subclass_with_a_property():
    cmd = warmed()

    class Shown(type(cmd)):
        symbol = property(lambda self: "SUB", lambda self, value: None)

    cmd.__class__ = Shown
    assert symbol_of(cmd) == "SUB"
    cmd.__class__ = kline.IOpKline
    assert symbol_of(cmd) == "AAPL"


# ---- methods shadowed on the instance after the look-up was warmed ----


def shadow_cache_get(cmd, cache):
    cache.get = lambda key: ["shadowed"]


def shadow_cache_get_through_vars(cmd, cache):
    vars(cache)["get"] = lambda key: ["shadowed"]


def shadow_resolver(cmd, cache):
    async def resolver(symbol):
        return "SHDW", kline.Future("ES", "202512", "CME")

    cmd.state.positionalQuoteRepopulate = resolver


@pytest.mark.parametrize(
    "shadow, check",
    [
        (shadow_cache_get, lambda r: r["bars"] == ["shadowed"]),
        (shadow_cache_get_through_vars, lambda r: r["bars"] == ["shadowed"]),
        (shadow_resolver, lambda r: r["symbol"] == "SHDW"),
    ],
    ids=["cache.get", "cache.get-via-vars", "state.resolver"],
)
def test_instance_attribute_shadows_a_warmed_method(shadow, check, cache):
    cmd = warmed()
    shadow(cmd, cache)
    first, second = run(cmd.run()), run(cmd.run())
    assert check(first) and check(second)
    vars(cache).pop("get", None)
    vars(cmd.state).pop("positionalQuoteRepopulate", None)
    cmd.symbol = "AAPL"
    assert run(cmd.run())["bars"] != ["shadowed"]


def test_method_of_the_cache_class_replaced_after_warming(monkeypatch, cache):
    cmd = warmed()
    monkeypatch.setattr(type(cache), "get", lambda self, key: ["replaced"])
    assert run(cmd.run())["bars"] == ["replaced"]
    monkeypatch.undo()
    assert run(cmd.run())["bars"] != ["replaced"]


def test_key_builder_found_on_the_metaclass_once_the_class_has_none(monkeypatch):
    cmd = warmed()
    KlineCache = kline.KlineCache

    class Meta(type):
        def intraday_key(cls, symbol):
            return ("meta", symbol)

    class Keys(KlineCache, metaclass=Meta):
        pass

    monkeypatch.delattr(KlineCache, "intraday_key")
    monkeypatch.setattr(kline, "KlineCache", Keys)
    result = run(cmd.run())  # a miss under the metaclass's key: the broker answers again
    assert "cached" not in result and ("meta", "AAPL") in kline._get_cache()._entries
