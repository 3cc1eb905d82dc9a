// The process-wide bar cache and the broker side's time-zone step.
#include "kline/kline.hpp"

namespace kline {

namespace {

const Signature get_cache_sig{"_get_cache", "_get_cache", 88, {}, {}, nullptr};

Ref get_cache() {
    // The cache is built on the first call and kept under the module's own name, so later calls
    // return the same object until that name is set back to None.
    at(90); if (global("_kline_cache"_n).is_none()) {
        at(91); set_global("_kline_cache"_n, call{global("KlineCache"_n)});
    }
    at(92); return global("_kline_cache"_n);
}

const Signature strip_tz_sig{"_strip_tz", "_strip_tz", 129, {{"df"}}, {}, nullptr};

// Works on the caller's frame in place and returns that same object. A missing date column or a
// value without a zone accessor raises inside the try, and the frame then comes back without this
// step applied.
Ref strip_tz(Ref df) {
    try {
        at(132); set_item(df, "date"_n, call{method(attr(item(df, "date"_n), "dt"_n), "tz_localize"_n), Py_None});
    } catch (const PyError& e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, still go up to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        Handling handling(e);  // except Exception: pass
    }
    at(135); return df;
}

}  // namespace

Ref records_of(PyObject* df) { return call{method(df, "to_dict"_n), kw{"orient"_n, "records"_n}}; }

Ref make_get_cache() { return module_function<get_cache_sig, get_cache>(); }
Ref make_strip_tz() { return module_function<strip_tz_sig, strip_tz>(); }

}  // namespace kline
