// What the units of the kline command share.
#pragma once

#include "runtime/api.hpp"
#include "runtime/function.hpp"
#include "runtime/statements.hpp"

namespace kline {

using namespace rt;
using namespace rt::literals;

// logger.<level>, the module's loguru logger looked up at each use: a log
// line is call{logger("info"_n), format, args...}.
inline Callee logger(Name level) { return method(global("logger"_n), level); }

// Whether `assert` statements run: read once, at start-up.
bool assertions_enabled() noexcept;

// ---- module-level objects, made by the start-up statements ----

// vocabulary.cpp: the seven tables and the word functions.
Ref make_period_map();
Ref make_adjust_keywords();
Ref make_bar_seconds();
Ref make_period_default_count();
Ref make_duration_factor();
Ref make_yf_period();
Ref make_yf_interval();
Ref make_is_date();
Ref make_is_period();
Ref make_parse_date();
Ref make_calc_duration();

// records.cpp
Ref make_get_cache();
Ref make_strip_tz();

// fallback.cpp
Ref make_normalize_yfinance_df();

// The ten methods of the class: command.cpp, broker.cpp, fallback.cpp.
Ref make_kline();
Ref make_history();
Ref make_intraday();
Ref make_yf_history();
Ref make_run_yfinance();
Ref make_kline_yfinance();
Ref make_history_yfinance();
Ref make_intraday_yfinance();

// command.cpp: the class's usage text and its ten methods, in order.
const char* usage_text();
struct MethodEntry {
    const char* name;
    int line;
    Ref (*make)();
};
extern const MethodEntry kMethods[10];

// df.to_dict(orient="records"): the frame's rows as bar records.
Ref records_of(PyObject* df);

// datetime.datetime.now().date()
Ref today_date();

// ---- the mode choice and the word readers both paths share ----

enum class KlineMode { intraday, range, count };
KlineMode kline_mode(PyObject* rest);

struct CountArgs {
    Ref period;
    Ref count;
    Ref adjust;
};
CountArgs read_count_args(PyObject* rest);

struct RangeArgs {
    Ref start;
    Ref end;
    Ref period;
    Ref adjust;
};
RangeArgs read_range_args(PyObject* rest);

}  // namespace kline
