// The command class: its usage text, the argument map, the dispatcher run()
// and the table of its ten methods.
#include "kline/kline.hpp"

#include <optional>

namespace kline {

// create_class() stores this text as the class's __doc__. The indentation and the trailing spaces
// are part of the string.
const char* usage_text() {
    return "Fetch candlestick / OHLCV data via IBKR.\n"
           "\n"
           "    Modes:\n"
           "      kline <symbol> [period] [count] [adj]           # Latest N candles\n"
           "      kline <symbol> <start> [end] [period] [adj]     # History by date range\n"
           "      kline <symbol> intraday                          # Today's per-minute curve\n"
           "\n"
           "    Periods: 1m, 5m, 15m, 30m, 1h, day, week, month, year\n"
           "    Aliases: minute, hour, d, w, m, y, 1d, 1mo\n"
           "    Count:  number of bars (per-period default: 1m=120, 5m=78, day=250, etc.)\n"
           "    Adj:    adj (or forward) for split+dividend adjusted price (ADJUSTED_LAST)\n"
           "            omitted = TRADES (split-adjusted only)\n"
           "    Start / End: YYYY-MM-DD (end defaults to today)\n"
           "\n"
           "    Examples:\n"
           "      kline AAPL day 100\n"
           "      kline AAPL 5m 200 adj\n"
           "      kline AAPL 2025-01-01 day\n"
           "      kline AAPL 2025-01-01 2025-06-01 day\n"
           "      kline AAPL intraday\n"
           "    ";
}

namespace {

const Signature argmap_sig{"argmap", "IOpKline.argmap", 188, {{"self"}}, {}, nullptr};

// "symbol" is put through str.upper, while "*rest" has no converter, so the remaining words keep
// the case they were typed in.
Ref argmap(Ref) {
    at(190); Ref symbol_arg = call{global("DArg"_n), "symbol"_n, kw{"convert"_n, attr(str_type(), "upper"_n)}};
    at(191); Ref rest_arg = call{global("DArg"_n), "*rest"_n};
    at(189); return new_list({symbol_arg, rest_arg});
}

const Signature run_sig{"run", "IOpKline.run", 194, {{"self"}}, {{"return", "dict"}}, nullptr};

// Tries the broker first and yfinance second. A missing symbol is the only case answered with an
// error straight away; no gateway, an unknown symbol, an error answer or an exception on the
// broker path all lead to _run_yfinance. Each return passes through checked_dict.
Task run(Ref self) {
    at(196); if (!truthy(attr(self, "symbol"_n))) {
        at(197); call{logger("error"_n), "No symbol provided"_n};
        at(198); co_return checked_dict(new_dict({{"error"_n, "No symbol provided"_n}}));
    }
    at(200); Ref rest = attr(self, "rest"_n);
    // None or an empty value becomes a fresh list, because the methods called below declare rest
    // as an exact list.
    if (!truthy(rest)) rest = new_list();

    at(202); if (!truthy(attr(attr(self, "state"_n), "connected"_n))) {
        at(203); call{logger("info"_n), "[{}] No gateway, using yfinance fallback"_n, attr(self, "symbol"_n)};
        at(204); co_return checked_dict(co_await await_call{method(self, "_run_yfinance"_n), rest});
    }

    // C++ does not allow co_await inside a catch handler, so the handler only stores the error
    // here and the fallback is awaited after the try block.
    std::optional<PyError> failure;
    try {
        at(207); Ref answer = co_await await_call{method(attr(self, "state"_n), "positionalQuoteRepopulate"_n),
                                            attr(self, "symbol"_n)};
        at(207); auto [foundSymbol, originalContract] = unpack_pair(answer);

        at(209); if (!truthy(foundSymbol)) {
            at(210); call{logger("error"_n), "Symbol not found: {}"_n, attr(self, "symbol"_n)};
            at(211); co_return checked_dict(co_await await_call{method(self, "_run_yfinance"_n), rest});
        }

        // From here on the log lines, the cache keys and a later fallback use the symbol that was
        // found, not the one that was typed.
        at(213); set_attr(self, "symbol"_n, foundSymbol);

        // AssertionError is an Exception, so the handler below catches it and the request goes on
        // to yfinance. With assertions off the contract is not tested.
        at(215); if (assertions_enabled() && !truthy(originalContract)) raise_object(call{PyExc_AssertionError});

        Ref contract;
        at(217); if (is_instance(originalContract, global("Future"_n))) {
            // The change to CONTFUT, the broker's continuous future type, is made on a shallow
            // copy so that the contract handed over by the state object keeps its own secType.
            at(218); contract = call{method(global("copy"_n), "copy"_n), originalContract};
            at(219); set_attr(contract, "secType"_n, "CONTFUT"_n);
        } else {
            at(221); contract = originalContract.copy();
        }

        Ref result;
        at(224); switch (kline_mode(rest)) {
            case KlineMode::intraday:
                at(225); result = co_await await_call{method(self, "_intraday"_n), contract};
                break;
            case KlineMode::range:
                at(227); result = co_await await_call{method(self, "_history"_n), contract, rest};
                break;
            case KlineMode::count:
                at(229); result = co_await await_call{method(self, "_kline"_n), contract, rest};
                break;
        }

        // Cache hits pass this test as well, so "ibkr" also replaces the "cache" that _intraday
        // sets.
        at(231); if (truthy(result) && !contains(result, "error"_n)) {
            at(232); set_item(result, "source"_n, "ibkr"_n);
            at(233); co_return checked_dict(std::move(result));
        }
        at(235); call{logger("warning"_n), "[{}] IBKR returned error ({}), falling back to yfinance"_n,
                      attr(self, "symbol"_n), call{method(result, "get"_n), "error"_n}};
    } catch (const PyError& e) {
        // Cancellation and KeyboardInterrupt do not derive from Exception, so they pass through
        // and do not start a fallback fetch.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e;
    }
    if (failure) {
        Handling handling(*failure);
        at(239); call{logger("warning"_n), "[{}] IBKR failed ({}), falling back to yfinance"_n, attr(self, "symbol"_n),
                      failure->value()};
    }
    // Reached after an error answer as well as after a caught exception.
    at(242); co_return checked_dict(co_await await_call{method(self, "_run_yfinance"_n), rest});
}

}  // namespace

Ref make_argmap() { return method<argmap_sig, argmap>(); }
Ref make_run() { return method<run_sig, run>(); }

// create_class() adds the methods in this order and reports the given line if making one fails.
// The size 10 is repeated in the header's declaration.
const MethodEntry kMethods[10] = {
    {"argmap", 188, make_argmap},
    {"run", 194, make_run},
    {"_kline", 248, make_kline},
    {"_history", 345, make_history},
    {"_intraday", 439, make_intraday},
    {"_yf_history", 485, make_yf_history},
    {"_run_yfinance", 501, make_run_yfinance},
    {"_kline_yfinance", 510, make_kline_yfinance},
    {"_history_yfinance", 579, make_history_yfinance},
    {"_intraday_yfinance", 648, make_intraday_yfinance},
};

}  // namespace kline
