"""The period and date vocabulary: the seven tables and the word helpers."""

from __future__ import annotations

import datetime as dt
import decimal
import fractions
import re
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import kline

PERIOD_WORDS = ["1m", "5m", "15m", "30m", "1h", "day", "week", "month", "year"]
ALIASES = ["minute", "hour", "d", "w", "m", "y", "1d", "1mo"]

PERIOD_MAP = [
    ("1m", "1 min"),
    ("5m", "5 mins"),
    ("15m", "15 mins"),
    ("30m", "30 mins"),
    ("1h", "1 hour"),
    ("day", "1 day"),
    ("week", "1 week"),
    ("month", "1 month"),
    ("year", "1 month"),
    ("minute", "1 min"),
    ("hour", "1 hour"),
    ("d", "1 day"),
    ("w", "1 week"),
    ("m", "1 month"),
    ("y", "1 month"),
    ("1d", "1 day"),
    ("1mo", "1 month"),
]
BAR_SECONDS = [
    ("1 secs", 1),
    ("1 min", 60),
    ("5 mins", 300),
    ("15 mins", 900),
    ("30 mins", 1800),
    ("1 hour", 3600),
    ("1 day", 86400),
    ("1 week", 604800),
    ("1 month", 2592000),
]
PERIOD_DEFAULT_COUNT = [
    ("1m", 120),
    ("5m", 78),
    ("15m", 130),
    ("30m", 130),
    ("1h", 130),
    ("day", 250),
    ("week", 156),
    ("month", 60),
    ("year", 120),
]
DURATION_FACTOR = [("day", 1.4), ("week", 1.02)]
YF_PERIOD = [
    ("1m", "5d"),
    ("5m", "5d"),
    ("15m", "1mo"),
    ("30m", "1mo"),
    ("1h", "6mo"),
    ("day", "5y"),
    ("week", "max"),
    ("month", "max"),
    ("year", "max"),
]
YF_INTERVAL = [
    ("1m", "1m"),
    ("5m", "5m"),
    ("15m", "15m"),
    ("30m", "30m"),
    ("1h", "60m"),
    ("day", "1d"),
    ("week", "1wk"),
    ("month", "1mo"),
    ("year", "1mo"),
]

ARABIC_DATE = "\u0662\u0660\u0662\u0665-\u0660\u0661-\u0660\u0665"  # 2025-01-05 in Arabic-Indic digits


# ---- tables ----


@pytest.mark.parametrize(
    "name, entries, value_type",
    [
        ("PERIOD_MAP", PERIOD_MAP, str),
        ("BAR_SECONDS", BAR_SECONDS, int),
        ("PERIOD_DEFAULT_COUNT", PERIOD_DEFAULT_COUNT, int),
        ("DURATION_FACTOR", DURATION_FACTOR, float),
        ("YF_PERIOD", YF_PERIOD, str),
        ("YF_INTERVAL", YF_INTERVAL, str),
    ],
)
def test_dict_tables_hold_exactly_their_entries_in_order(name, entries, value_type):
    table = getattr(kline, name)
    assert type(table) is dict
    assert list(table.items()) == entries
    for key, value in table.items():
        assert type(key) is str
        assert type(value) is value_type


def test_adjust_keywords_is_a_set_of_two_words():
    assert type(kline.ADJUST_KEYWORDS) is set
    assert kline.ADJUST_KEYWORDS == {"adj", "forward"}
    assert all(type(word) is str for word in kline.ADJUST_KEYWORDS)


@pytest.mark.parametrize("name", ["PERIOD_DEFAULT_COUNT", "DURATION_FACTOR", "YF_PERIOD", "YF_INTERVAL"])
def test_tables_other_than_the_period_map_know_no_alias(name):
    table = getattr(kline, name)
    assert not set(ALIASES) & set(table)


def test_every_bar_size_of_the_period_map_has_its_seconds():
    assert set(kline.PERIOD_MAP.values()) <= set(kline.BAR_SECONDS)
    assert "1 secs" not in set(kline.PERIOD_MAP.values())


# ---- _is_date ----


@pytest.mark.parametrize(
    "word, expected",
    [
        ("today", True),
        ("yesterday", True),
        ("2025-01-05", True),
        ("2025-13-45", True),  # only the shape is tested
        ("0000-00-00", True),
        ("2025-01-05\n", True),  # $ matches before one final line feed
        (ARABIC_DATE, True),  # \d is any Unicode decimal digit
        ("\uff12\uff10\uff12\uff15-\uff10\uff11-\uff10\uff15", True),  # full-width digits
        ("Today", False),
        ("TODAY", False),
        ("Yesterday", False),
        ("today ", False),
        ("2025-1-5", False),
        ("20250105", False),
        ("2025-01-05T10:00", False),
        (" 2025-01-05", False),
        ("2025-01-05 ", False),
        ("2025-01-05\n\n", False),
        ("\n2025-01-05", False),
        ("2025-01-05\r", False),
        ("2025/01/05", False),
        ("12025-01-05", False),
        ("", False),
        ("intraday", False),
        ("day", False),
        ("".join(["to", "day"]), True),  # an equal text that is another object
        ("t\u014dday", False),  # same length, wider characters
        ("yesterda\U0001d6a5", False),
        ("\u0163oday", False),
    ],
)
def test_is_date(word, expected):
    answer = kline._is_date(word)
    assert type(answer) is bool
    assert answer is expected


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        st.text(max_size=14),
        st.from_regex(r"\A\d{4}-\d{2}-\d{2}\n?\Z"),
        st.sampled_from(["today", "yesterday", "Today", "2025-01-05\n"]),
    )
)
def test_is_date_agrees_with_re_match(word):
    expected = word in ("today", "yesterday") or re.match(r"^\d{4}-\d{2}-\d{2}$", word) is not None
    assert kline._is_date(word) is expected


# ---- _is_period ----


@pytest.mark.parametrize("word", PERIOD_WORDS + ALIASES)
def test_is_period_accepts_every_period_word_and_alias(word):
    assert kline._is_period(word) is True


@pytest.mark.parametrize(
    "word",
    ["Day", "DAY", "1M", "1H", "mo", "", " day", "day ", "days", "1 day", "2m", "60m", "1wk", "adj", "intraday", "W"],
)
def test_is_period_refuses_other_words(word):
    assert kline._is_period(word) is False


class AlwaysIn(dict):
    def __contains__(self, key):
        return True


@pytest.mark.parametrize(
    "table",
    [{"fortnight": "2 weeks"}, {"fortnight"}, frozenset({"fortnight"}), ["fortnight"], ("fortnight",), AlwaysIn(),
     {frozenset({"fortnight"}), "fortnight"}],
    ids=["dict", "set", "frozenset", "list", "tuple", "dict-subclass", "mixed-set"],
)
@pytest.mark.parametrize("word", ["fortnight", "day"])
def test_is_period_is_membership_in_whatever_the_period_map_is(monkeypatch, table, word):
    monkeypatch.setattr(kline, "PERIOD_MAP", table)
    assert kline._is_period(word) is (word in table)


def test_is_period_reads_the_period_map_at_each_call(monkeypatch):
    monkeypatch.setattr(kline, "PERIOD_MAP", {"fortnight": "2 weeks"})
    assert kline._is_period("fortnight") is True
    assert kline._is_period("day") is False


# ---- _parse_date ----


@pytest.mark.parametrize(
    "word, expected",
    [
        ("2025-01-05", dt.date(2025, 1, 5)),
        ("2024-02-29", dt.date(2024, 2, 29)),
        ("0001-01-01", dt.date(1, 1, 1)),
        ("9999-12-31", dt.date(9999, 12, 31)),
        ("20250105", dt.date(2025, 1, 5)),  # the ISO parser also takes the basic form
    ],
)
def test_parse_date_reads_iso_dates(word, expected):
    answer = kline._parse_date(word)
    assert type(answer) is dt.date
    assert answer == expected


@pytest.mark.parametrize(
    "word",
    ["2025-13-45", "2025-02-30", "2023-02-29", "0000-01-01", "2025-01-05\n", ARABIC_DATE, "2025-00-10", "2025-01-32"],
)
def test_parse_date_lets_the_iso_parser_error_through(word):
    with pytest.raises(ValueError):
        kline._parse_date(word)


def test_parse_date_today_and_yesterday_use_the_local_clock():
    before = dt.datetime.now().date()
    today = kline._parse_date("today")
    yesterday = kline._parse_date("yesterday")
    after = dt.datetime.now().date()
    assert type(today) is dt.date and type(yesterday) is dt.date
    assert today in (before, after)
    assert yesterday == today - dt.timedelta(days=1) or yesterday == after - dt.timedelta(days=1)


def frozen_datetime_module(now):
    """A stand-in for the datetime module whose datetime.now() is fixed."""

    class FrozenDatetime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return now

    return types.SimpleNamespace(datetime=FrozenDatetime, timedelta=dt.timedelta, date=dt.date)


@pytest.mark.parametrize(
    "now, today, yesterday",
    [
        (dt.datetime(2025, 1, 1, 0, 0, 1), dt.date(2025, 1, 1), dt.date(2024, 12, 31)),
        (dt.datetime(2024, 3, 1, 23, 59, 59), dt.date(2024, 3, 1), dt.date(2024, 2, 29)),
        (dt.datetime(2025, 6, 15, 12, 0), dt.date(2025, 6, 15), dt.date(2025, 6, 14)),
    ],
)
def test_parse_date_today_and_yesterday_on_a_fixed_clock(monkeypatch, now, today, yesterday):
    monkeypatch.setattr(kline, "datetime", frozen_datetime_module(now))
    assert kline._parse_date("today") == today
    assert kline._parse_date("yesterday") == yesterday
    assert type(kline._parse_date("today")) is dt.date


def test_parse_date_keywords_are_case_sensitive():
    with pytest.raises(ValueError):
        kline._parse_date("Today")


@settings(max_examples=200, deadline=None)
@given(st.dates(min_value=dt.date(1, 1, 1), max_value=dt.date(9999, 12, 31)))
def test_parse_date_round_trips_every_calendar_date(day):
    word = day.isoformat()
    assert kline._is_date(word) is True
    assert kline._parse_date(word) == day


# ---- _calc_duration ----


@pytest.mark.parametrize(
    "back_days, expected",
    [
        (0, "0 D"),
        (1, "1 D"),
        (-7, "-7 D"),
        (140, "140 D"),
        (365, "365 D"),
        (366, "2 Y"),
        (730, "2 Y"),
        (731, "3 Y"),
        (1114, "4 Y"),
        (3600, "10 Y"),
        (365.9, "365 D"),  # int() truncates toward zero
        (366.1, "2 Y"),
        (-0.5, "0 D"),
        (True, "1 D"),
        (False, "0 D"),
        (decimal.Decimal("140.7"), "140 D"),
        (fractions.Fraction(731, 2), "365 D"),
        (10**6, "2740 Y"),
        (-(10**30), f"{-(10**30)} D"),
    ],
)
def test_calc_duration(back_days, expected):
    answer = kline._calc_duration(back_days)
    assert type(answer) is str
    assert answer == expected


def test_calc_duration_huge_count_of_days_goes_in_years():
    assert kline._calc_duration(10**30) == f"{__import__('math').ceil(10**30 / 365)} Y"


@pytest.mark.parametrize(
    "bad, error",
    [("30", TypeError), (None, TypeError), ([30], TypeError), (float("nan"), ValueError), (float("inf"), OverflowError)],
)
def test_calc_duration_refuses_what_int_cannot_take(bad, error):
    with pytest.raises(error):
        kline._calc_duration(bad)


def test_calc_duration_type_error_names_the_parameter():
    with pytest.raises(TypeError, match="back_days") as info:
        kline._calc_duration("30")
    assert "int" in str(info.value)


# ---- calling conventions and docstrings ----


@pytest.mark.parametrize(
    "name, param, value, expected",
    [
        ("_is_date", "s", "today", True),
        ("_is_period", "s", "w", True),
        ("_parse_date", "s", "2025-01-05", dt.date(2025, 1, 5)),
        ("_calc_duration", "back_days", 140, "140 D"),
    ],
)
def test_helpers_take_one_argument_by_position_or_name(name, param, value, expected):
    fn = getattr(kline, name)
    assert fn(value) == expected
    assert fn(**{param: value}) == expected
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(value, value)
    with pytest.raises(TypeError):
        fn(value, **{param: value})
    with pytest.raises(TypeError):
        fn(other=value)


class Text(str):
    pass


@pytest.mark.parametrize("name", ["_is_date", "_is_period", "_parse_date"])
@pytest.mark.parametrize("bad", [None, Text("today"), b"today", 20250105, ["today"]])
def test_word_helpers_take_exactly_str(name, bad):
    with pytest.raises(TypeError):
        getattr(kline, name)(bad)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_is_date", "Check if string looks like a date (YYYY-MM-DD or known keyword)."),
        ("_is_period", "Check if string matches a known period or alias."),
        ("_parse_date", "Parse date string to datetime.date. Supports 'today' and 'yesterday'."),
        (
            "_calc_duration",
            "Calculate IBKR durationStr from number of days.\n\n"
            "    IBKR only accepts 'D' requests for \u2264365 days,\n"
            "    else it requires full years of retrieval.\n    ",
        ),
    ],
)
def test_helper_docstrings(name, doc):
    assert getattr(kline, name).__doc__ == doc
