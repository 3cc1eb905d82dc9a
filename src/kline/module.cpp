// The module's entry point and start-up.
//
// Multi-phase initialisation: the create step hands out one module object
// per process (and refuses a second interpreter); the execution step runs the
// start-up statements once, in order, each under the line its failure
// reports.
#include "kline/kline.hpp"

#include <cstdlib>
#include <functional>
#include <string_view>

namespace kline {

namespace {

constexpr const char kModuleDoc[] = "Command: kline\n\nCategory: Live Market Quotes\n";
// The file name that tracebacks and the module's own identity show; nothing here opens it.
constexpr const char kSourcePath[] = "korvantis/cmds/quotes/kline.py";

// Process-wide records of the module itself.
PyObject* g_module = nullptr;            // the started (or starting) module
// -1 means that no interpreter has created the module yet.
int64_t g_interpreter = -1;              // where it was first created
// exec_step() sets this from __debug__ before the start-up statements run; run() reads it through
// assertions_enabled().
bool g_assertions = true;

// Carries out a decorated class statement by hand: resolve the bases, pick the metaclass, fill the
// namespace, create the class, apply the decorators and bind the name. The at() calls move the
// reported line along, which is why they go back and forth.
void create_class() {
    at(161);
    ClassBases bases = class_bases(new_tuple({global("IOp"_n)}));
    Ref metaclass = most_derived_metaclass(bases.resolved);
    Ref ns = class_namespace(metaclass, "IOpKline"_n, bases.resolved);
    set_item(ns, "__module__"_n, module_name());
    set_item(ns, "__qualname__"_n, "IOpKline"_n);
    set_item(ns, "__doc__"_n, text(usage_text()));
    // Set only when resolving replaced a base, so that the bases as written are still available.
    if (bases.replaced) set_item(ns, "__orig_bases__"_n, bases.written);
    // dataclass finds its fields through these annotations, so symbol and rest must appear here as
    // well as below. requires_gateway has no annotation and so stays an ordinary class attribute.
    set_item(ns, "__annotations__"_n, new_dict({{"symbol"_n, "str"_n}, {"rest"_n, "list[str]"_n}}));
    at(183);
    set_item(ns, "requires_gateway"_n, Py_False);
    at(185);
    // With init=False neither field is a constructor parameter; the values have to be set on the
    // instance afterwards.
    set_item(ns, "symbol"_n, call{global("field"_n), kw{"init"_n, Py_False}});
    at(186);
    set_item(ns, "rest"_n, call{global("field"_n), kw{"init"_n, Py_False}});
    for (const MethodEntry& m : kMethods) {
        at(m.line);
        set_item(ns, text(m.name), m.make());
    }
    at(159);
    // Both decorators are obtained before the class exists and applied in the opposite order:
    // dataclass first, then the command registration.
    Ref register_command = call{global("command"_n), kw{"names"_n, new_list({"kline"_n})}};
    at(160);
    Ref dataclass = global("dataclass"_n);
    at(161);
    Ref cls = call{metaclass, "IOpKline"_n, bases.resolved, ns};
    at(160);
    Ref data_cls = call{dataclass, cls};
    at(159);
    Ref decorated = call{register_command, data_cls};
    at(161);
    // Binds what the registration returned, not the bare class.
    set_global("IOpKline"_n, decorated);
}

struct Statement {
    int line;
    std::function<void()> run;
};

// The table order is the order of execution and matters: create_class needs IOp, command,
// dataclass and field from the imports, and a later statement that sets the same name wins. The
// first exception ends the loop.
void run_statements() {
    const Statement statements[] = {
        {6, [] { import_as("asyncio"_n, "asyncio"_n); }},
        {7, [] { import_as("copy"_n, "copy"_n); }},
        {8, [] { import_as("datetime"_n, "datetime"_n); }},
        {9, [] { import_as("math"_n, "math"_n); }},
        {10, [] { import_as("re"_n, "re"_n); }},
        {11, [] { from_import("dataclasses"_n, {"dataclass"_n, "field"_n}); }},
        {12, [] { from_import("typing"_n, {"TYPE_CHECKING"_n}); }},
        {14, [] { from_import("ib_async"_n, {"Contract"_n}); }},
        {15, [] { from_import("loguru"_n, {"logger"_n}); }},
        {16, [] { from_import("parvix.dispatch"_n, {"DArg"_n}); }},
        {17, [] { from_import("parvix.frame"_n, {"printFrame"_n}); }},
        {19, [] { import_as("pandas"_n, "pd"_n); }},
        {21, [] { from_import("korvantis.cmds.base"_n, {"IOp"_n, "command"_n}); }},
        {22, [] { from_import("korvantis.gateway.kline_cache"_n, {"KlineCache"_n}); }},
        {24, [] { star_import("korvantis.helpers"_n); }},
        {30, [] { set_global("PERIOD_MAP"_n, make_period_map()); }},
        {51, [] { set_global("ADJUST_KEYWORDS"_n, make_adjust_keywords()); }},
        {53, [] { set_global("BAR_SECONDS"_n, make_bar_seconds()); }},
        {65, [] { set_global("PERIOD_DEFAULT_COUNT"_n, make_period_default_count()); }},
        {70, [] { set_global("DURATION_FACTOR"_n, make_duration_factor()); }},
        {76, [] { set_global("YF_PERIOD"_n, make_yf_period()); }},
        {80, [] { set_global("YF_INTERVAL"_n, make_yf_interval()); }},
        {85, [] { set_global("_kline_cache"_n, Py_None); }},
        {88, [] { set_global("_get_cache"_n, make_get_cache()); }},
        {95, [] { set_global("_is_date"_n, make_is_date()); }},
        {104, [] { set_global("_is_period"_n, make_is_period()); }},
        {109, [] { set_global("_parse_date"_n, make_parse_date()); }},
        {118, [] { set_global("_calc_duration"_n, make_calc_duration()); }},
        {129, [] { set_global("_strip_tz"_n, make_strip_tz()); }},
        {137, [] { set_global("_normalize_yfinance_df"_n, make_normalize_yfinance_df()); }},
        {161, create_class},
        {1, [] { set_global("__test__"_n, new_dict()); }},
    };
    for (const Statement& s : statements) {
        // Set before the statement runs, so that a failure inside it is reported under its line.
        at(s.line);
        s.run();
    }
}

// ---- the two steps ----

PyObject* create_step(PyObject* spec, PyModuleDef*) {
    // The module keeps its state in process-wide variables, so a second interpreter is refused
    // before it can be handed the existing module.
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = id;
    } else if (id != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeated import gets a new reference to the same module object, and exec_step() then
    // returns at once for it.
    if (g_module != nullptr) return Ref::borrow(g_module).release();
    try {
        Ref name = check(PyObject_GetAttrString(spec, "name"));
        Ref module = check(PyModule_NewObject(name));
        Ref dict = Ref::borrow(PyModule_GetDict(module));
        // The attributes the spec supplies.
        const std::pair<const char*, const char*> copied[] = {
            {"loader", "__loader__"}, {"origin", "__file__"}, {"parent", "__package__"},
            {"submodule_search_locations", "__path__"}};
        for (const auto& [from, to] : copied) {
            PyObject* value = nullptr;
            // An attribute the spec lacks is skipped. One that is None is still copied, except
            // __path__, because having a __path__ is what marks a module as a package.
            if (check(PyObject_GetOptionalAttrString(spec, from, &value)) == 0) continue;
            Ref owned = Ref::steal(value);
            if (owned.is_none() && std::string_view(to) == "__path__") continue;
            check(PyDict_SetItemString(dict, to, owned));
        }
        return module.release();
    } catch (...) {
        // C++ exceptions must not cross into the interpreter's C code, so they become a Python
        // error and a null result.
        restore_from_cxx(std::current_exception());
        return nullptr;
    }
}

// The running interpreter against the one the module is built for.
void check_version() {
    Ref info = Ref::borrow(PySys_GetObject("version_info"));
    // Without version_info there is nothing to compare, and the check is passed over.
    if (info.is_null()) return;
    long major = PyLong_AsLong(item(info, integer(0)));
    long minor = PyLong_AsLong(item(info, integer(1)));
    // PyLong_AsLong returns -1 on failure, which is also a possible value, so only the error
    // indicator tells the two apart.
    if (PyErr_Occurred()) throw_current();
    // Only major and minor count: any 3.13 release passes, while 3.12 or 3.14 gives the warning.
    // The warning raises only if the active filters turn it into an error.
    if (major == 3 && minor == 13) return;
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                           3, 13, "korvantis.cmds.quotes.kline", "does not match", static_cast<int>(major),
                           static_cast<int>(minor)));
}

// Prepares the runtime, checks the version, reads __debug__ and then runs the statements. Each
// failure path below releases g_module and sets it back to null, so a later import can start
// again.
int exec_step(PyObject* module) {
    if (g_module != nullptr) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'kline' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Takes a reference of its own, which is kept as long as the module stays started.
    g_module = Ref::borrow(module).release();
    // Declared outside the try blocks because the last handler still reads frame.name.
    Frame frame;
    FrameScope scope(frame);
    try {
        intern_all();
        frame.name = "init korvantis.cmds.quotes.kline"_n;
        Ref filename = text(kSourcePath);
        set_module_identity(module, filename);
        // KLINE_GENERIC_PATHS=1: every look-up through the interpreter's generic path.
        const char* generic = std::getenv("KLINE_GENERIC_PATHS");
        // The fast paths stay on when the variable is unset, empty or "0"; any other value, even
        // "no", turns them off.
        set_fast_paths(generic == nullptr || *generic == '\0' || std::string_view(generic) == "0");
        bind_namespace(PyModule_GetDict(module));
        set_traceback_origin(filename, PyModule_GetDict(module));
        init_coroutine_types();
    } catch (...) {
        restore_from_cxx(std::current_exception());
        // exchange() clears the global first, and the temporary Ref then drops the reference taken
        // above.
        Ref::steal(std::exchange(g_module, nullptr));
        return -1;
    }
    try {
        check_version();
    } catch (...) {
        // A warning turned into an error: no traceback entry of ours.
        restore_from_cxx(std::current_exception());
        Ref::steal(std::exchange(g_module, nullptr));
        return -1;
    }
    {
        PyObject* debug = nullptr;
        // __debug__ is false when Python runs with -O. If it is not found, or the look-up fails,
        // assertions stay on, and PyErr_Clear() below removes an error left by the look-up.
        if (PyDict_GetItemRef(PyEval_GetBuiltins(), "__debug__"_n, &debug) == 1)
            g_assertions = PyObject_IsTrue(Ref::steal(debug)) != 0;
        else
            g_assertions = true;
        PyErr_Clear();
    }
    try {
        run_statements();
        return 0;
    } catch (...) {
        // The order matters: the exception first becomes a Python error, is then fetched so that a
        // traceback entry with the last at() line can be added, and is put back for the import
        // system.
        restore_from_cxx(std::current_exception());
        PyError e = PyError::fetch();
        add_traceback(e, frame.name, current_line());
        e.restore();
        Ref::steal(std::exchange(g_module, nullptr));
        return -1;
    }
}

// The interpreter runs the create slot first and the exec slot on the module it returned.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_step)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_step)},
    {0, nullptr},
};

// The size 0 says that there is no per-module state; it lives in the variables at the top of the
// namespace.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kline", kModuleDoc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

bool assertions_enabled() noexcept { return g_assertions; }

}  // namespace kline

// Only hands over the definition. Nothing is created or run until the import system works through
// the slots.
PyMODINIT_FUNC PyInit_kline() { return PyModuleDef_Init(&kline::module_def); }
