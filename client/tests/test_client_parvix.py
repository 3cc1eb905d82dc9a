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


def test_print_frame_reads_well_in_80_columns(capsys):
    # the frame a command prints: extension dtypes, prices of one or two decimals
    df = pd.DataFrame({
        "date": pd.to_datetime(["2025-06-04 09:30", "2025-06-04 09:31", "2025-06-04 09:32"]),
        "open": [1323.6, 99.25, 100.0],
        "close": [0.5, pd.NA, 101.125],
        "volume": [388570, 12, 7],
    }).convert_dtypes()
    printFrame(df, "AAPL Intraday")
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "AAPL Intraday",
        "            date    open   close  volume",
        "2025-06-04 09:30 1323.60   0.500  388570",
        "2025-06-04 09:31   99.25       -      12",
        "2025-06-04 09:32  100.00 101.125       7",
    ]


@pytest.mark.parametrize(
    "times, shown",
    [
        (["2025-06-02", "2025-06-03"], ["2025-06-02", "2025-06-03"]),
        (["2025-06-02 09:30:15", "2025-06-02 09:31:00"],
         ["2025-06-02 09:30:15", "2025-06-02 09:31:00"]),
    ],
)
def test_print_frame_date_times(capsys, times, shown):
    printFrame(pd.DataFrame({"date": pd.to_datetime(times)}), "t")
    assert capsys.readouterr().out.splitlines()[2:] == shown


class GoneReader:
    """Standard output whose reader has left, as a closed pipe answers."""

    def write(self, text):
        raise BrokenPipeError(32, "Broken pipe")

    def flush(self):
        pass


def test_print_frame_after_the_reader_left(monkeypatch):
    from parvix import frame

    monkeypatch.setattr(frame, "_stdout_closed", False)
    monkeypatch.setattr("sys.stdout", GoneReader())
    assert frame.stdout_closed() is False
    printFrame(pd.DataFrame({"close": [1.0, 2.0]}), "AAPL day (2 bars)")  # no exception
    assert frame.stdout_closed() is True
