// The three broker requests: latest N bars, a date range, today's curve.
#include "kline/kline.hpp"

namespace kline {

namespace {

// pd.DataFrame(bars).convert_dtypes(), without its time zone.
Ref broker_frame(PyObject* bars) {
    // Works from the inside out: the frame is built from the bars, its column types are converted,
    // and the module's _strip_tz gets the converted frame. Both bar requests and the intraday
    // request go through here, so a change affects what all three print, cache and return.
    return call{global("_strip_tz"_n), call{method(call{method(global("pd"_n), "DataFrame"_n), bars}, "convert_dtypes"_n)}};
}

// self.ib.reqHistoricalDataAsync(contract, ...): the one request shape all
// three modes send, regular trading hours, no live updates, 60 s timeout.
Ref historical_request(PyObject* self, PyObject* contract, PyObject* end, PyObject* duration, PyObject* bar_size,
                       PyObject* what) {
    // The call gives back something to await, not bars, so a caller must co_await the result
    // before testing it for emptiness.
    return call{method(attr(self, "ib"_n), "reqHistoricalDataAsync"_n), contract, kw{"endDateTime"_n, end},
                kw{"durationStr"_n, duration}, kw{"barSizeSetting"_n, bar_size}, kw{"whatToShow"_n, what},
                kw{"useRTH"_n, Py_True}, kw{"keepUpToDate"_n, Py_False}, kw{"timeout"_n, number<60>()}};
}

// "ADJUSTED_LAST" if adjust in ADJUST_KEYWORDS else "TRADES"
Ref price_type(PyObject* adjust) {
    // Any word outside ADJUST_KEYWORDS gives "TRADES"; there is no error for an unknown one.
    return Ref::borrow(contains(global("ADJUST_KEYWORDS"_n), adjust) ? "ADJUSTED_LAST"_n : "TRADES"_n);
}

// The line given here, 248, is repeated for _kline in kMethods, and the two are kept equal.
const Signature kline_sig{"_kline", "IOpKline._kline", 248,
                          {{"self"}, {"contract"}, {"rest", Accept::exact_list}},
                          {{"contract", "Contract"}, {"rest", "list[str]"}, {"return", "dict"}}};

// Tries three sources in order: the exact cache entry, a larger cached count, then the broker. It
// answers with a dict holding either "bars" or "error"; exceptions are not caught here but reach
// run(), which then turns to yfinance. The arguments are taken by value so that the coroutine
// keeps its own references while it is suspended.
Task kline_request(Ref self, Ref contract, Ref rest) {
    at(250); auto [period, count, adjust] = read_count_args(rest);

    at(262); Ref what = price_type(adjust);
    // A plain subscript, unlike the two get() calls below: a period missing from PERIOD_MAP raises
    // KeyError instead of taking a default.
    at(263); Ref ib_period = item(global("PERIOD_MAP"_n), period);
    // Looked up by the mapped bar size, while the factor below is looked up by the period word
    // itself. A bar size not in the table counts as one day, 86400 seconds.
    at(264); Ref bar_sec = call{method(global("BAR_SECONDS"_n), "get"_n), ib_period, number<86400>()};
    at(265); Ref factor = call{method(global("DURATION_FACTOR"_n), "get"_n), period, tenths<10>()};
    // Calendar days to look back: count * bar seconds * factor / 86400, rounded up. For 10 bars of
    // 3600 s at factor 1 that is 36000 / 86400 = 0.42, so 1 day; rounding down would ask for 0
    // days.
    at(266); Ref back_days = call{method(global("math"_n), "ceil"_n),
                                  divide(multiply(multiply(count, bar_sec), factor), number<86400>())};
    at(267); Ref duration = call{global("_calc_duration"_n), back_days};

    at(269); Ref cache = call{global("_get_cache"_n)};
    // _kline_yfinance builds its key from the same four values, so bars stored by one path can
    // answer a later request on the other. A new input that changes the bars must enter the key in
    // both places.
    at(270); Ref cache_key = call{method(global("KlineCache"_n), "count_key"_n), attr(self, "symbol"_n), period, adjust,
                                  count};

    at(272); Ref cached = call{method(cache, "get"_n), cache_key};
    // Only None counts as a miss, so an empty list found in the cache would be returned as a hit.
    at(273); if (!cached.is_none()) {
        at(274); call{logger("info"_n), "[{}] kline exact cache hit: {} {} {}"_n, attr(self, "symbol"_n), period, count,
                      adjust};
        // "count" is the number of bars really held, which can be lower than the number asked for.
        at(275); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                     {"count"_n, integer(length(cached))}, {"adjust"_n, adjust},
                                     {"bars"_n, cached}, {"cached"_n, Py_True}});
    }

    at(279); Ref larger = call{method(cache, "try_larger_count"_n), attr(self, "symbol"_n), period, adjust, count};
    at(280); if (!larger.is_none()) {
        at(281); call{logger("info"_n), "[{}] kline larger-cache hit: {} {} {}"_n, attr(self, "symbol"_n), period, count,
                      adjust};
        // Stored again under the exact key, so that a repeat of this request can be met by the
        // first look-up.
        at(282); call{method(cache, "set"_n), cache_key, larger};
        at(283); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                     {"count"_n, integer(length(larger))}, {"adjust"_n, adjust},
                                     {"bars"_n, larger}, {"cached"_n, Py_True}});
    }

    at(287); call{logger("info"_n), "[{}] kline: period={} ({}), count={}, duration={}, what={}"_n, attr(self, "symbol"_n),
                  period, ib_period, count, duration, what};
    at(289); Ref bars = co_await historical_request(self, contract, ""_n, duration, ib_period, what);

    // Returns before the cache is written, so an empty reply is not remembered. The "error" key is
    // what makes run() go on to yfinance.
    at(299); if (!truthy(bars)) {
        at(300); call{logger("error"_n), "[{}] No data returned"_n, attr(self, "symbol"_n)};
        at(301); co_return new_dict({{"error"_n, "No data returned"_n}, {"symbol"_n, attr(self, "symbol"_n)}});
    }

    // The duration is an estimate rounded up, so the reply may hold more bars than asked for; the
    // slice bars[-count:] keeps the last ones. With count 5 and 8 bars the last 5 stay; with only
    // 3 bars all 3 stay.
    at(304); Ref kept = slice_from(bars, negate(count));
    at(306); Ref df = broker_frame(kept);
    at(308); Ref title = text_of({attr(self, "symbol"_n), " "_n, period, " ("_n, integer(length(kept)), " bars)"_n});
    at(309); if (contains(global("ADJUST_KEYWORDS"_n), adjust)) title = concat(title, " (adjusted)"_n);

    at(311); call{global("printFrame"_n), df, title};
    // Taken from the frame and not from the raw bars, so the records carry the converted types and
    // the dates as _strip_tz left them. The same list goes into the cache and into the answer.
    at(313); Ref result_bars = records_of(df);
    at(315); call{method(cache, "set"_n), cache_key, result_bars};
    // There is no "source" here because run() adds it to the outer dict once it has seen that the
    // answer has no "error".
    at(317); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                 {"count"_n, integer(length(result_bars))}, {"adjust"_n, adjust},
                                 {"bars"_n, result_bars}});
}

const Signature history_sig{"_history", "IOpKline._history", 345,
                            {{"self"}, {"contract"}, {"rest", Accept::exact_list}},
                            {{"contract", "Contract"}, {"rest", "list[str]"}, {"return", "dict"}}};

// Checks the dates first, then the cache, then asks the broker. As in kline_request, an "error"
// answer or an exception leads run() to the yfinance path.
Task history_request(Ref self, Ref contract, Ref rest) {
    at(347); auto [start, end, period, adjust] = read_range_args(rest);
    // The text forms serve the cache key and the answers; the values themselves are still needed
    // for comparing, subtracting and the broker call.
    at(348); Ref start_text = str(start);
    at(348); Ref end_text = str(end);

    // Equal dates are refused too, since the test is start >= end. Through run() the error leads
    // to _history_yfinance, which makes the same test and gives the same error dict.
    at(360); if (compare(start, end, Py_GE)) {
        at(361); call{logger("error"_n), "Start must be before end: {} >= {}"_n, start, end};
        at(362); co_return new_dict({{"error"_n, "Start must be before end"_n}, {"start"_n, start_text},
                                     {"end"_n, end_text}});
    }

    at(366); Ref what = price_type(adjust);
    at(367); Ref ib_period = item(global("PERIOD_MAP"_n), period);
    // The broker request takes an end and a length but no start, so the span is turned into a
    // duration. From 2025-01-01 to 2025-06-01 it is 151 days.
    at(368); Ref back_days = attr(subtract(end, start), "days"_n);
    at(369); Ref duration = call{global("_calc_duration"_n), back_days};

    at(371); call{logger("info"_n), "[{}] history: {} \xe2\x86\x92 {}, period={} ({}), duration={}, what={}"_n,
                  attr(self, "symbol"_n), start, end, period, ib_period, duration, what};

    at(374); Ref cache = call{global("_get_cache"_n)};
    // _history_yfinance builds the same key, so a range stored by either path can serve both.
    at(375); Ref cache_key = call{method(global("KlineCache"_n), "range_key"_n), attr(self, "symbol"_n), period, adjust,
                                  start_text, end_text};

    at(378); Ref cached = call{method(cache, "get"_n), cache_key};
    at(379); if (!cached.is_none()) {
        at(380); call{logger("info"_n), "[{}] history cache hit: {}~{} {} {}"_n, attr(self, "symbol"_n), start, end, period,
                      adjust};
        at(381); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                     {"start"_n, start_text}, {"end"_n, end_text}, {"adjust"_n, adjust},
                                     {"bars"_n, cached}, {"cached"_n, Py_True}});
    }

    at(385); Ref bars = co_await historical_request(self, contract, end, duration, ib_period, what);

    at(395); if (!truthy(bars)) {
        at(396); call{logger("error"_n), "[{}] No data in range {} \xe2\x86\x92 {}"_n, attr(self, "symbol"_n), start, end};
        at(397); co_return new_dict({{"error"_n, "No data in range"_n}, {"symbol"_n, attr(self, "symbol"_n)},
                                     {"start"_n, start_text}, {"end"_n, end_text}});
    }

    // The whole reply is kept: this mode has no count to cut it by.
    at(401); Ref df = broker_frame(bars);
    at(403); Ref title = text_of({attr(self, "symbol"_n), " "_n, period, " "_n, start_text, " ~ "_n, end_text});
    at(404); if (contains(global("ADJUST_KEYWORDS"_n), adjust)) title = concat(title, " (adjusted)"_n);

    at(406); call{global("printFrame"_n), df, title};
    at(408); Ref result_bars = records_of(df);
    at(410); call{method(cache, "set"_n), cache_key, result_bars};
    at(412); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                 {"start"_n, start_text}, {"end"_n, end_text}, {"adjust"_n, adjust},
                                 {"bars"_n, result_bars}});
}

const Signature intraday_sig{"_intraday", "IOpKline._intraday", 439, {{"self"}, {"contract"}},
                             {{"contract", "Contract"}, {"return", "dict"}}};

// Gets the per-minute curve for one day. It takes no rest argument, so no period, count or
// adjustment word can affect it.
Task intraday_request(Ref self, Ref contract) {
    at(441); call{logger("info"_n), "[{}] intraday"_n, attr(self, "symbol"_n)};
    at(442); Ref cache = call{global("_get_cache"_n)};
    // The symbol is the only varying part of the key, and _intraday_yfinance uses the same one.
    at(443); Ref cache_key = call{method(global("KlineCache"_n), "intraday_key"_n), attr(self, "symbol"_n)};
    at(444); Ref cached = call{method(cache, "get"_n), cache_key};

    at(446); if (!cached.is_none()) {
        at(447); call{logger("info"_n), "[{}] intraday cache hit"_n, attr(self, "symbol"_n)};
        at(448); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"type"_n, "intraday"_n},
                                     {"bars"_n, cached}, {"source"_n, "cache"_n}});
    }

    // Fixed at one day of one-minute bars and plain trade prices, so price_type() is not
    // consulted.
    at(451); Ref bars = co_await historical_request(self, contract, ""_n, "1 D"_n, "1 min"_n, "TRADES"_n);

    at(461); if (!truthy(bars)) {
        at(462); call{logger("error"_n), "[{}] No intraday data"_n, attr(self, "symbol"_n)};
        at(463); co_return new_dict({{"error"_n, "No intraday data"_n}, {"symbol"_n, attr(self, "symbol"_n)}});
    }

    at(466); Ref df = broker_frame(bars);
    at(468); Ref title = text_of({attr(self, "symbol"_n), " Intraday"_n});
    at(470); call{global("printFrame"_n), df, title};
    at(472); Ref result_bars = records_of(df);
    at(474); call{method(cache, "set"_n), cache_key, result_bars};
    at(476); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"type"_n, "intraday"_n},
                                 {"bars"_n, result_bars}, {"source"_n, "ibkr"_n}});
}

}  // namespace

// These three stand outside the unnamed namespace because kMethods in command.cpp takes their
// addresses. Each joins a signature with its coroutine.
Ref make_kline() { return method<kline_sig, kline_request>(); }
Ref make_history() { return method<history_sig, history_request>(); }
Ref make_intraday() { return method<intraday_sig, intraday_request>(); }

}  // namespace kline
