import pandas as pd
import pytest

from parvix.dispatch import DArg, apply_argmap
from parvix.frame import printFrame


class Target:
    pass


KLINE_ARGMAP = [DArg("symbol", convert=str.upper), DArg("*rest")]


def test_darg_attributes():
    arg = DArg("symbol", convert=str.upper)
    assert (arg.name, arg.convert) == ("symbol", str.upper)
    assert DArg("*rest").convert is None


@pytest.mark.parametrize(
    "argmap, words, expected",
    [
        (KLINE_ARGMAP, ["aapl", "day", "100"], {"symbol": "AAPL", "rest": ["day", "100"]}),
        (KLINE_ARGMAP, ["aapl", "Intraday", "QFQ"], {"symbol": "AAPL", "rest": ["Intraday", "QFQ"]}),
        (KLINE_ARGMAP, ["aapl"], {"symbol": "AAPL", "rest": []}),
        (KLINE_ARGMAP, [], {"symbol": "", "rest": []}),
        ([DArg("a"), DArg("b")], ["x"], {"a": "x", "b": ""}),
        ([DArg("a"), DArg("b")], ["x", "y", "z"], {"a": "x", "b": "y"}),  # extra words ignored
        ([DArg("n", convert=int)], ["7"], {"n": 7}),
        ([DArg("n", convert=int)], [], {"n": ""}),  # nothing to convert
        ([DArg("*all")], ["a", "b"], {"all": ["a", "b"]}),
        ([DArg("*all"), DArg("after")], ["a"], {"all": ["a"], "after": ""}),
    ],
)
def test_apply_argmap(argmap, words, expected):
    obj = Target()
    apply_argmap(obj, argmap, words)
    assert vars(obj) == expected


def test_rest_is_a_new_list():
    words = ["aapl", "day"]
    obj = Target()
    apply_argmap(obj, KLINE_ARGMAP, words)
    obj.rest.append("100")
    assert words == ["aapl", "day"]


def test_convert_errors_reach_the_caller():
    with pytest.raises(ValueError):
        apply_argmap(Target(), [DArg("n", convert=int)], ["many"])


def test_print_frame_prints_title_then_every_row(capsys):
    df = pd.DataFrame({"date": pd.date_range("2025-01-01", periods=200), "close": range(200)})
    assert printFrame(df, "AAPL day 200 bars") is None
    out = capsys.readouterr().out
    assert out == "AAPL day 200 bars\n" + df.to_string(index=False) + "\n"
    assert "..." not in out


@pytest.mark.parametrize("df", [pd.DataFrame(), pd.DataFrame(columns=["date", "close"])])
def test_print_frame_empty(capsys, df):
    printFrame(df, "AAPL day 0 bars")
    assert capsys.readouterr().out == "AAPL day 0 bars\n(no rows)\n"
