// The Yahoo Finance fallback: the fetch, the normaliser, the dispatcher and
// the three fallback requests.
#include "kline/kline.hpp"

namespace kline {

namespace {

// ---- the normaliser ----

const Signature normalize_sig{"_normalize_yfinance_df", "_normalize_yfinance_df", 137, {{"hist"}}, {},
                              "Convert yfinance OHLCV DataFrame to unified bar format matching IBKR Bar schema."};

// Brings a yfinance frame to the column names the broker's bars use: renames, drops the extras,
// adds two columns, then clears the time zone. The steps below rely on the new names, so the
// rename has to come before them.
Ref normalize_yfinance_df(Ref hist) {
    // Moves the date index into an ordinary first column. Its name depends on the interval ("Date"
    // for daily bars, "Datetime" within a day), so the next step reads it by position and not by a
    // fixed name.
    at(139); Ref df = call{method(hist, "reset_index"_n)};
    at(140); Ref first = str(item(attr(df, "columns"_n), number<0>()));
    at(141); Ref columns = new_dict();
    set_item(columns, first, "date"_n);
    set_item(columns, "Open"_n, "open"_n);
    set_item(columns, "High"_n, "high"_n);
    set_item(columns, "Low"_n, "low"_n);
    set_item(columns, "Close"_n, "close"_n);
    set_item(columns, "Volume"_n, "volume"_n);
    at(149); df = call{method(df, "rename"_n), kw{"columns"_n, columns}};
    for (PyObject* dropped : {"Dividends"_n, "Stock Splits"_n}) {
        // drop() raises on a column that is not there, so each is tested first. The columns are
        // read again on each pass because df is replaced by the rename and by a drop.
        at(151); if (contains(attr(df, "columns"_n), dropped)) {
            at(152); df = call{method(df, "drop"_n), kw{"columns"_n, new_list({dropped})}};
        }
    }
    // The fetched columns include no average price or trade count, so average is the close as a
    // float and barCount is 1 in each row.
    at(154); set_item(df, "average"_n, call{method(item(df, "close"_n), "astype"_n), float_type()});
    at(155); set_item(df, "barCount"_n, number<1>());
    try {
        // Removes the zone but keeps the wall-clock time: 09:30-04:00 becomes 09:30. A column
        // without datetime access raises AttributeError and is left as it is; errors other than
        // the two caught here go to the caller.
        at(157); set_item(df, "date"_n, call{method(attr(item(df, "date"_n), "dt"_n), "tz_localize"_n), Py_None});
    } catch (const PyError& e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
        Handling handling(e);  // except (AttributeError, TypeError): pass
    }
    // Comes last so that the two added columns are converted too.
    at(160); return call{method(df, "convert_dtypes"_n)};
}

// ---- the fetch ----

const Signature fetch_sig{"_fetch", "IOpKline._yf_history.<locals>._fetch", 487, {}, {}, nullptr};

// On a worker thread: the blocking Yahoo request, every failure logged and
// answered with None. `captured` is (self, kwargs).
Ref fetch(Ref captured) {
    // The order must match the tuple made in yf_history: self first, then the keyword dict.
    Ref self = item(captured, number<0>());
    Ref kwargs = item(captured, number<1>());
    std::optional<PyError> failure;
    try {
        // The imports sit inside the try so that a missing yfinance is logged and answered with
        // None like a failed request. It also means the package is not loaded by this code until
        // the first fetch.
        at(489); Ref os = import_module("os"_n);
        at(490); Ref yfinance = import_module("yfinance"_n);
        at(491); Ref proxy = call{method(attr(os, "environ"_n), "get"_n), "HTTPS_PROXY"_n};
        // An unset or empty HTTPS_PROXY leaves yfinance's settings alone. Otherwise the one value
        // is used for both schemes, and since it is set on the package's own configuration it
        // stays in force for later fetches.
        at(492); if (truthy(proxy)) {
            at(493); Ref setting = new_dict({{"https"_n, proxy}, {"http"_n, proxy}});
            at(493); set_attr(attr(attr(yfinance, "config"_n), "network"_n), "proxy"_n, setting);
        }
        at(494); Ref ticker = call{method(yfinance, "Ticker"_n), attr(self, "symbol"_n)};
        // The keywords given to _yf_history go on to Ticker.history() unchanged, so their names
        // must be ones that function accepts, such as period, interval, start, end and
        // auto_adjust.
        at(495); return call_with_kwargs(attr(ticker, "history"_n), kwargs);
    } catch (const PyError& e) {
        // Errors outside Exception are rethrown and not turned into None.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e;
    }
    // The try block returns on success, so this point is reached only with failure set, and it can
    // be dereferenced without a test.
    Handling handling(*failure);
    at(497); call{logger("error"_n), "[{}] yfinance fetch failed: {}"_n, attr(self, "symbol"_n), failure->value()};
    at(498); return none();
}

const Signature yf_history_sig{"_yf_history", "IOpKline._yf_history", 485, {{"self"}},
                               {{"return", "pd.DataFrame | None"}}, nullptr, true};

// Runs fetch() through asyncio.to_thread, so the event loop stays free while the blocking request
// is under way. The closure's tuple holds self and the keywords for the worker. The result is a
// frame or None, which callers test with no_data().
Task yf_history(Ref self, Ref kwargs) {
    at(487); Ref fetch_fn = closure<fetch_sig, fetch>(new_tuple({self, kwargs}));
    at(499); co_return co_await await_call{method(global("asyncio"_n), "to_thread"_n), fetch_fn};
}

// hist is None or hist.empty
bool no_data(PyObject* hist) { return hist == Py_None || truthy(attr(hist, "empty"_n)); }

// ---- the dispatcher ----

const Signature run_yfinance_sig{"_run_yfinance", "IOpKline._run_yfinance", 501,
                                 {{"self"}, {"rest", Accept::exact_list}},
                                 {{"rest", "list[str]"}, {"return", "dict"}},
                                 "Dispatch kline query to yfinance based on arg pattern."};

// Uses the same kline_mode() as run(), so a given list of words selects the same mode on both
// paths. The chosen method's answer is returned unchanged, and exceptions are not caught here.
Task run_yfinance(Ref self, Ref rest) {
    at(503); call{logger("info"_n), "[{}] yfinance fallback: rest={}"_n, attr(self, "symbol"_n), rest};
    at(504); switch (kline_mode(rest)) {
        case KlineMode::intraday:
            at(505); co_return checked_dict(co_await await_call{method(self, "_intraday_yfinance"_n)});
        case KlineMode::range:
            at(507); co_return checked_dict(co_await await_call{method(self, "_history_yfinance"_n), rest});
        case KlineMode::count:
            // The count mode leaves the switch and is served by the return after it.
            break;
    }
    at(508); co_return checked_dict(co_await await_call{method(self, "_kline_yfinance"_n), rest});
}

// ---- the three fallback requests ----

const Signature kline_yfinance_sig{"_kline_yfinance", "IOpKline._kline_yfinance", 510,
                                   {{"self"}, {"rest", Accept::exact_list}},
                                   {{"rest", "list[str]"}, {"return", "dict"}},
                                   "Candlestick data via yfinance (latest N bars)."};

// The counterpart of kline_request, with the same order of exact cache entry, larger cached count
// and fetch. It differs in asking yfinance for a set window per period and not a duration worked
// out from count.
Task kline_yfinance(Ref self, Ref rest) {
    at(512); auto [period, count, adjust] = read_count_args(rest);

    at(530); Ref cache = call{global("_get_cache"_n)};
    at(531); Ref cache_key = call{method(global("KlineCache"_n), "count_key"_n), attr(self, "symbol"_n), period, adjust,
                                  count};

    at(533); Ref cached = call{method(cache, "get"_n), cache_key};
    at(534); if (!cached.is_none()) {
        // A hit is marked with "cached" and names no "source"; the entry may have been stored by
        // either path.
        at(535); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                     {"count"_n, integer(length(cached))}, {"adjust"_n, adjust},
                                     {"bars"_n, cached}, {"cached"_n, Py_True}});
    }

    at(539); Ref larger = call{method(cache, "try_larger_count"_n), attr(self, "symbol"_n), period, adjust, count};
    at(540); if (!larger.is_none()) {
        // As on the broker path, a repeat of this request can then be met by the exact look-up.
        at(541); call{method(cache, "set"_n), cache_key, larger};
        at(542); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                     {"count"_n, integer(length(larger))}, {"adjust"_n, adjust},
                                     {"bars"_n, larger}, {"cached"_n, Py_True}});
    }

    // Both tables are looked up by the period word and have defaults, so a word missing from both
    // gives one year of daily bars, where the broker path would raise.
    at(546); Ref yf_period = call{method(global("YF_PERIOD"_n), "get"_n), period, "1y"_n};
    at(547); Ref yf_interval = call{method(global("YF_INTERVAL"_n), "get"_n), period, "1d"_n};
    // Turns the word into the bool that auto_adjust takes; true makes yfinance adjust the prices
    // for splits and dividends.
    at(548); Ref yf_adjust = boolean(contains(global("ADJUST_KEYWORDS"_n), adjust));

    at(550); call{logger("info"_n), "[{}] yfinance kline: period={}, interval={}, count={}, adjust={}"_n,
                  attr(self, "symbol"_n), yf_period, yf_interval, count, yf_adjust};
    at(553); Ref hist = co_await await_call{method(self, "_yf_history"_n), kw{"period"_n, yf_period},
                                      kw{"interval"_n, yf_interval}, kw{"auto_adjust"_n, yf_adjust}};

    // no_data() tests for None, a failed fetch, before it reads the frame's empty attribute.
    // Neither case reaches the cache.
    at(556); if (no_data(hist)) {
        at(557); call{logger("error"_n), "[{}] yfinance returned no data"_n, attr(self, "symbol"_n)};
        at(558); co_return new_dict({{"error"_n, "No data returned"_n}, {"symbol"_n, attr(self, "symbol"_n)}});
    }

    at(561); Ref df = call{global("_normalize_yfinance_df"_n), hist};
    // The window does not depend on count, so the surplus is cut here. With 250 rows and count 100
    // the last 100 stay; with 40 rows all 40 stay and the answer's "count" is 40.
    at(562); Ref bars = slice_from(records_of(df), negate(count));
    at(564); Ref title = text_of({attr(self, "symbol"_n), " "_n, period, " ("_n, integer(length(bars)), " bars) [yfinance]"_n});
    // df itself still holds the full window, so the printed frame gets the same cut as the bars;
    // otherwise the table would not match the number in its title.
    at(566); call{global("printFrame"_n), slice_from(attr(df, "iloc"_n), negate(count)), title};
    at(568); call{method(cache, "set"_n), cache_key, bars};
    at(570); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                 {"count"_n, integer(length(bars))}, {"adjust"_n, adjust}, {"bars"_n, bars},
                                 {"source"_n, "yfinance"_n}});
}

const Signature history_yfinance_sig{"_history_yfinance", "IOpKline._history_yfinance", 579,
                                     {{"self"}, {"rest", Accept::exact_list}},
                                     {{"rest", "list[str]"}, {"return", "dict"}},
                                     "Historical data via yfinance (date range)."};

// The counterpart of history_request: the same date test, cache key and answer fields, but the
// start goes to yfinance directly and no duration is needed.
Task history_yfinance(Ref self, Ref rest) {
    at(581); auto [start, end, period, adjust] = read_range_args(rest);
    at(582); Ref start_text = str(start);
    at(582); Ref end_text = str(end);

    // Equal dates are refused as well. Nothing is logged here, unlike in _history.
    at(594); if (compare(start, end, Py_GE)) {
        at(595); co_return new_dict({{"error"_n, "Start must be before end"_n}, {"start"_n, start_text},
                                     {"end"_n, end_text}});
    }

    at(598); Ref cache = call{global("_get_cache"_n)};
    at(599); Ref cache_key = call{method(global("KlineCache"_n), "range_key"_n), attr(self, "symbol"_n), period, adjust,
                                  start_text, end_text};
    at(601); Ref cached = call{method(cache, "get"_n), cache_key};
    at(602); if (!cached.is_none()) {
        at(603); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                     {"start"_n, start_text}, {"end"_n, end_text}, {"adjust"_n, adjust},
                                     {"bars"_n, cached}, {"cached"_n, Py_True}});
    }

    // Only the bar interval is looked up; YF_PERIOD is not used because start and end already set
    // the window.
    at(607); Ref yf_interval = call{method(global("YF_INTERVAL"_n), "get"_n), period, "1d"_n};
    at(608); Ref yf_adjust = boolean(contains(global("ADJUST_KEYWORDS"_n), adjust));

    at(610); call{logger("info"_n), "[{}] yfinance history: {} \xe2\x86\x92 {}, interval={}, adjust={}"_n,
                  attr(self, "symbol"_n), start, end, yf_interval, yf_adjust};
    // The date values are passed, not their text forms. yfinance treats end as exclusive, so with
    // end 2025-06-01 the last daily bar can be that of 2025-05-31.
    at(613); Ref hist = co_await await_call{method(self, "_yf_history"_n), kw{"start"_n, start}, kw{"end"_n, end},
                                      kw{"interval"_n, yf_interval}, kw{"auto_adjust"_n, yf_adjust}};

    at(616); if (no_data(hist)) {
        at(617); co_return new_dict({{"error"_n, "No data in range"_n}, {"symbol"_n, attr(self, "symbol"_n)},
                                     {"start"_n, start_text}, {"end"_n, end_text}});
    }

    at(621); Ref df = call{global("_normalize_yfinance_df"_n), hist};
    // All rows are kept, as the range alone decides how many there are.
    at(622); Ref bars = records_of(df);
    at(624); Ref title = text_of({attr(self, "symbol"_n), " "_n, period, " "_n, start_text, " ~ "_n, end_text, " [yfinance]"_n});
    at(626); call{global("printFrame"_n), df, title};
    at(628); call{method(cache, "set"_n), cache_key, bars};
    at(630); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"period"_n, period},
                                 {"start"_n, start_text}, {"end"_n, end_text}, {"adjust"_n, adjust},
                                 {"bars"_n, bars}, {"source"_n, "yfinance"_n}});
}

const Signature intraday_yfinance_sig{"_intraday_yfinance", "IOpKline._intraday_yfinance", 648, {{"self"}},
                                      {{"return", "dict"}}, "Intraday data via yfinance."};

// The counterpart of intraday_request. It takes no rest argument, so run_yfinance() calls it with
// none.
Task intraday_yfinance(Ref self) {
    at(650); call{logger("info"_n), "[{}] yfinance intraday"_n, attr(self, "symbol"_n)};
    at(651); Ref cache = call{global("_get_cache"_n)};
    // The same key as on the broker path, so a curve stored there can be served here without a
    // fetch.
    at(652); Ref cache_key = call{method(global("KlineCache"_n), "intraday_key"_n), attr(self, "symbol"_n)};
    at(653); Ref cached = call{method(cache, "get"_n), cache_key};

    at(655); if (!cached.is_none()) {
        at(656); call{logger("info"_n), "[{}] intraday cache hit (yfinance path)"_n, attr(self, "symbol"_n)};
        // Nothing on this path changes the answer afterwards, so "cache" is what the caller sees
        // as the source.
        at(657); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"type"_n, "intraday"_n},
                                     {"bars"_n, cached}, {"source"_n, "cache"_n}});
    }

    // auto_adjust is given explicitly because Ticker.history() adjusts prices by default, while
    // the broker's intraday request asks for plain trades.
    at(660); Ref hist = co_await await_call{method(self, "_yf_history"_n), kw{"period"_n, "1d"_n}, kw{"interval"_n, "1m"_n},
                                      kw{"auto_adjust"_n, Py_False}};

    at(663); if (no_data(hist)) {
        at(664); co_return new_dict({{"error"_n, "No intraday data"_n}, {"symbol"_n, attr(self, "symbol"_n)}});
    }

    at(667); Ref df = call{global("_normalize_yfinance_df"_n), hist};
    at(668); Ref bars = records_of(df);
    // Stored before the frame is printed, so a failure in printFrame does not lose the bars. The
    // other requests print first and store afterwards.
    at(670); call{method(cache, "set"_n), cache_key, bars};
    at(672); Ref title = text_of({attr(self, "symbol"_n), " Intraday [yfinance]"_n});
    at(674); call{global("printFrame"_n), df, title};
    at(676); co_return new_dict({{"symbol"_n, attr(self, "symbol"_n)}, {"type"_n, "intraday"_n},
                                 {"bars"_n, bars}, {"source"_n, "yfinance"_n}});
}

}  // namespace

// This one becomes a module-level function, which the requests above find as a global; the five
// below become methods of the class.
Ref make_normalize_yfinance_df() { return module_function<normalize_sig, normalize_yfinance_df>(); }
Ref make_yf_history() { return method<yf_history_sig, yf_history>(); }
Ref make_run_yfinance() { return method<run_yfinance_sig, run_yfinance>(); }
Ref make_kline_yfinance() { return method<kline_yfinance_sig, kline_yfinance>(); }
Ref make_history_yfinance() { return method<history_yfinance_sig, history_yfinance>(); }
Ref make_intraday_yfinance() { return method<intraday_yfinance_sig, intraday_yfinance>(); }

}  // namespace kline
