// The period and date vocabulary: seven tables, the word tests, the date
// parser, the broker duration, and the two word readers both paths share.
#include "kline/kline.hpp"

namespace kline {

// The local calendar date now: datetime.datetime.now().date().
Ref today_date() {
    return call{method(call{method(attr(global("datetime"_n), "datetime"_n), "now"_n)}, "date"_n)};
}

namespace {

Ref str_dict(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Ref d = new_dict();
    for (const auto& [k, v] : entries) set_item(d, text(k), text(v));
    return d;
}

Ref int_dict(std::initializer_list<std::pair<const char*, long long>> entries) {
    Ref d = new_dict();
    for (const auto& [k, v] : entries) set_item(d, text(k), integer(v));
    return d;
}

// ---- module functions ----

const Signature is_date_sig{
    "_is_date", "_is_date", 95, {{"s", Accept::exact_str}}, {},
    "Check if string looks like a date (YYYY-MM-DD or known keyword)."};

// Tests the shape only, not the calendar: "2024-13-45" passes here and fails later, when
// parse_date hands it to fromisoformat. The keywords match in lower case only.
Ref is_date(Ref s) {
    at(97); if (equal(s, "today"_n) || equal(s, "yesterday"_n)) return boolean(true);
    at(99); return boolean(!call{method(global("re"_n), "match"_n), "^\\d{4}-\\d{2}-\\d{2}$"_n, s}.is_none());
}

const Signature is_period_sig{
    "_is_period", "_is_period", 104, {{"s", Accept::exact_str}}, {},
    "Check if string matches a known period or alias."};

// The keys of PERIOD_MAP are the whole vocabulary, so a key added there is at once accepted as a
// period word by both readers below. Case counts: "day" passes, "Day" does not.
Ref is_period(Ref s) {
    at(106); return boolean(contains(global("PERIOD_MAP"_n), s));
}

const Signature parse_date_sig{
    "_parse_date", "_parse_date", 109, {{"s", Accept::exact_str}}, {},
    "Parse date string to datetime.date. Supports 'today' and 'yesterday'."};

Ref parse_date(Ref s) {
    at(111); if (equal(s, "today"_n)) return today_date();
    at(113); if (equal(s, "yesterday"_n)) {
        Ref today = today_date();
        // Date arithmetic carries over month and year ends, so on the first of March this gives
        // the last day of February.
        return subtract(today, call{method(global("datetime"_n), "timedelta"_n), kw{"days"_n, number<1>()}});
    }
    // Raises ValueError for text that is not a real ISO date; nothing here catches it, so it
    // reaches the caller.
    at(115); return call{method(call{method(attr(global("datetime"_n), "datetime"_n), "fromisoformat"_n), s}, "date"_n)};
}

const Signature calc_duration_sig{
    "_calc_duration", "_calc_duration", 118, {{"back_days", Accept::integer}}, {},
    "Calculate IBKR durationStr from number of days.\n\n    IBKR only accepts 'D' requests for \xe2\x89\xa4" "365 days,\n"
    "    else it requires full years of retrieval.\n    "};

Ref calc_duration(Ref back_days) {
    // The limit is inclusive: 365 gives "365 D", while 366 goes on to the year form.
    at(124); if (compare(back_days, number<365>(), Py_LE)) return text_of({back_days, " D"_n});
    // True division before the ceiling rounds any part year up: 366 / 365 is just over 1 and gives
    // "2 Y", as does 730, while 731 gives "3 Y".
    at(126); return text_of({call{method(global("math"_n), "ceil"_n), divide(back_days, number<365>())}, " Y"_n});
}

}  // namespace

// ---- the tables ----

Ref make_period_map() {
    // "m" means a month and "1m" a minute, so the two must not be swapped. "year" and "y" share
    // the monthly bar size with "month".
    return str_dict({{"1m", "1 min"}, {"5m", "5 mins"}, {"15m", "15 mins"}, {"30m", "30 mins"}, {"1h", "1 hour"},
                     {"day", "1 day"}, {"week", "1 week"}, {"month", "1 month"}, {"year", "1 month"},
                     {"minute", "1 min"}, {"hour", "1 hour"}, {"d", "1 day"}, {"w", "1 week"}, {"m", "1 month"},
                     {"y", "1 month"}, {"1d", "1 day"}, {"1mo", "1 month"}});
}

Ref make_adjust_keywords() { return new_set({"adj"_n, "forward"_n}); }

Ref make_bar_seconds() {
    // A month counts as 30 days here: 30 * 86400 = 2592000.
    return int_dict({{"1 secs", 1}, {"1 min", 60}, {"5 mins", 300}, {"15 mins", 900}, {"30 mins", 1800},
                     {"1 hour", 3600}, {"1 day", 86400}, {"1 week", 604800}, {"1 month", 2592000}});
}

Ref make_period_default_count() {
    return int_dict({{"1m", 120}, {"5m", 78}, {"15m", 130}, {"30m", 130}, {"1h", 130}, {"day", 250}, {"week", 156},
                     {"month", 60}, {"year", 120}});
}

Ref make_duration_factor() { return new_dict({{"day"_n, floating(1.4)}, {"week"_n, floating(1.02)}}); }

Ref make_yf_period() {
    return str_dict({{"1m", "5d"}, {"5m", "5d"}, {"15m", "1mo"}, {"30m", "1mo"}, {"1h", "6mo"}, {"day", "5y"},
                     {"week", "max"}, {"month", "max"}, {"year", "max"}});
}

Ref make_yf_interval() {
    return str_dict({{"1m", "1m"}, {"5m", "5m"}, {"15m", "15m"}, {"30m", "30m"}, {"1h", "60m"}, {"day", "1d"},
                     {"week", "1wk"}, {"month", "1mo"}, {"year", "1mo"}});
}

Ref make_is_date() { return module_function<is_date_sig, is_date>(); }
Ref make_is_period() { return module_function<is_period_sig, is_period>(); }
Ref make_parse_date() { return module_function<parse_date_sig, parse_date>(); }
Ref make_calc_duration() { return module_function<calc_duration_sig, calc_duration>(); }

// ---- the mode and the words ----

KlineMode kline_mode(PyObject* rest) {
    // The order decides the mode: "intraday" first, then a leading date, and everything else, an
    // empty list included, is count mode. The length test must come before item_at, which would
    // otherwise read past the end of an empty list.
    if (length(rest) != 0 && equal(item_at(rest, 0), "intraday"_n)) return KlineMode::intraday;
    if (length(rest) != 0 && truthy(call{global("_is_date"_n), item_at(rest, 0)})) return KlineMode::range;
    return KlineMode::count;
}

namespace {
// rest[idx] when it stands, else null.
Ref word_at(PyObject* rest, Py_ssize_t idx) {
    if (idx >= length(rest)) return Ref();
    return item_at(rest, idx);
}
}  // namespace

// Words are read in the order period, count, adjust, and each may be left out. idx moves on only
// when a word is taken, so a word one test turns down is offered to the next. With the tables
// above, "week 30 adj" gives week, 30 and adj, while "adj" alone gives day, 250 and adj. Words
// after the adjust word are ignored.
CountArgs read_count_args(PyObject* rest) {
    CountArgs a{Ref::borrow("day"_n), Ref(), Ref::borrow("none"_n)};
    a.count = call{method(global("PERIOD_DEFAULT_COUNT"_n), "get"_n), a.period, number<100>()};
    Py_ssize_t idx = 0;
    if (Ref w = word_at(rest, idx); !w.is_null() && truthy(call{global("_is_period"_n), w})) {
        a.period = std::move(w);
        // The default set above belongs to "day", so it has to be looked up again for the new
        // period. The word is used as typed: "week" gives 156, and a key the table lacks, such as
        // "w", gives 100.
        a.count = call{method(global("PERIOD_DEFAULT_COUNT"_n), "get"_n), a.period, number<100>()};
        idx += 1;
    }
    // A word that int() rejects with ValueError leaves the default count and idx alone, and so
    // becomes the adjust word below. Other exceptions are not swallowed.
    if (Ref w = word_at(rest, idx); !w.is_null()) {
        // try: count = int(word) / except ValueError: pass
        if (Ref count = call_except(PyExc_ValueError, int_type(), w); !count.is_null()) {
            a.count = std::move(count);
            idx += 1;
        }
    }
    if (Ref w = word_at(rest, idx); !w.is_null()) {
        // Whatever word stands here is taken as it is, with no test against the known adjust
        // words.
        a.adjust = std::move(w);
        idx += 1;
    }
    return a;
}

RangeArgs read_range_args(PyObject* rest) {
    // Needs at least one word, and that word must be a date: kline_mode checks both before it
    // answers range. The end stays null until a word or the fallback at the bottom fills it.
    RangeArgs a{call{global("_parse_date"_n), item_at(rest, 0)}, Ref(), Ref::borrow("day"_n), Ref::borrow("none"_n)};
    Py_ssize_t idx = 1;
    // The null test must stay first, since _is_date cannot be called without a word. If the second
    // word is no date, idx stays at 1 and the same word is tried as a period.
    if (Ref w = word_at(rest, idx); !w.is_null() && truthy(call{global("_is_date"_n), w})) {
        a.end = call{global("_parse_date"_n), w};
        idx += 1;
    }
    if (Ref w = word_at(rest, idx); !w.is_null() && truthy(call{global("_is_period"_n), w})) {
        a.period = std::move(w);
        idx += 1;
    }
    if (Ref w = word_at(rest, idx); !w.is_null()) {
        a.adjust = std::move(w);
        idx += 1;
    }
    // An open range ends today: a start date followed by "week" gives weekly bars from that date
    // up to the current one.
    if (a.end.is_null()) a.end = today_date();
    return a;
}

}  // namespace kline
