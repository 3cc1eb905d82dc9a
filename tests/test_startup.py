"""Module start-up: one start-up per process, failed imports and
their retry, the one-interpreter rule, the version check, the star import of
`korvantis.helpers`, and what a started module holds.

Every behaviour that needs a fresh import runs in a subprocess of its own
(`run_py`): the module's start-up runs once per process, so only a new
interpreter shows it again.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from conftest import kline

NAME = "korvantis.cmds.quotes.kline"
INIT = "init korvantis.cmds.quotes.kline"
# The source path of every traceback entry of ours: the path without the
# extension is fixed, the extension is a source-file one.
SOURCE_RE = re.compile(r"(^|/)korvantis/cmds/quotes/kline\.(py|pyx|c|cc|cpp|cxx)$")

# ---------------------------------------------------------------- subprocess


class Ran:
    """What a subprocess did: its output, its exit code, and its RESULT line."""

    def __init__(self, proc: subprocess.CompletedProcess):
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.rc = proc.returncode

    @property
    def result(self) -> dict:
        lines = [line for line in self.stdout.splitlines() if line.startswith("RESULT ")]
        assert self.rc == 0 and lines, f"rc={self.rc}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"
        return json.loads(lines[-1][len("RESULT ") :])


# Prepended to every subprocess script.
PRELUDE = r'''
import importlib, json, os, sys, traceback, warnings
NAME = "korvantis.cmds.quotes.kline"
STUBS = os.environ.get("KLINE_TEST_STUBS")

def entries(exc):
    return [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)]

def failure(exc):
    return {"type": type(exc).__name__, "msg": str(exc), "entries": entries(exc),
            "in_modules": NAME in sys.modules}

def try_import():
    """(module, None) or (None, what the import raised)."""
    try:
        return importlib.import_module(NAME), None
    except BaseException as exc:  # the test wants to see everything
        return None, failure(exc)

# Every name the start-up binds, in binding order.
NAMESPACE = ["asyncio", "copy", "datetime", "math", "re", "dataclass", "field", "TYPE_CHECKING",
             "Contract", "logger", "DArg", "printFrame", "pd", "IOp", "command", "KlineCache",
             "Future", "PERIOD_MAP", "ADJUST_KEYWORDS", "BAR_SECONDS", "PERIOD_DEFAULT_COUNT",
             "DURATION_FACTOR", "YF_PERIOD", "YF_INTERVAL", "_kline_cache", "_get_cache",
             "_is_date", "_is_period", "_parse_date", "_calc_duration", "_strip_tz",
             "_normalize_yfinance_df", "IOpKline", "__test__"]

def missing_names(mod):
    return [n for n in NAMESPACE if n not in vars(mod)]

def report(**kw):
    print("RESULT " + json.dumps(kw, default=repr), flush=True)
'''


def run_py(code: str, stubs: dict[str, str] | None = None, tmp_path: Path | None = None, timeout: float = 60) -> Ran:
    """Run `sys.executable -c PRELUDE + code` in a fresh interpreter.

    With `stubs` ({relative path: source}), the files are written under a
    temporary directory that becomes the FIRST entry of PYTHONPATH (so a stub
    package shadows the installed one) and whose path the script finds in
    the environment variable KLINE_TEST_STUBS.
    """
    env = dict(os.environ)
    env.pop("PYTHONSTARTUP", None)
    path = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if stubs is not None:
        assert tmp_path is not None
        root = tmp_path / "stubs"
        for rel, source in stubs.items():
            target = root / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(source))
        root.mkdir(exist_ok=True)
        path.insert(0, str(root))
        env["KLINE_TEST_STUBS"] = str(root)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(path)
    else:
        env.pop("PYTHONPATH", None)
    script = PRELUDE + "\n" + textwrap.dedent(code)
    proc = subprocess.run(
        [sys.executable, "-c", script],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=str(tmp_path) if tmp_path is not None else None,
    )
    return Ran(proc)


def our_entries(entries, name=INIT):
    """The traceback entries that carry our source path and the given name."""
    return [e for e in entries if SOURCE_RE.search(e[0]) and e[2] == name]


def assert_no_entry_of_ours(entries):
    assert not [e for e in entries if SOURCE_RE.search(e[0])], entries


# ------------------------------------------------ one start-up per process


def test_second_import_and_reload_give_the_same_module_and_run_nothing(tmp_path):
    ran = run_py(
        r'''
        import korvantis.cmds.base as base
        calls = []
        real_command = base.command
        def counting_command(*args, **kwargs):
            calls.append([list(args), {k: v for k, v in kwargs.items()}])
            return real_command(*args, **kwargs)
        base.command = counting_command

        m1 = importlib.import_module(NAME)
        cls1 = m1.IOpKline
        tables = {n: id(getattr(m1, n)) for n in ("PERIOD_MAP", "ADJUST_KEYWORDS", "BAR_SECONDS",
                  "PERIOD_DEFAULT_COUNT", "DURATION_FACTOR", "YF_PERIOD", "YF_INTERVAL", "__test__")}
        funcs = {n: id(getattr(m1, n)) for n in ("_get_cache", "_is_date", "_is_period", "_parse_date",
                 "_calc_duration", "_strip_tz", "_normalize_yfinance_df")}
        cache_before = m1._kline_cache
        cache = m1._get_cache()
        # Changes a fresh start-up would undo.
        m1.PERIOD_MAP["zz"] = "1 day"
        sentinel_logger = object()
        m1.logger = sentinel_logger
        m1.extra_attribute = 42
        ns_before = list(vars(m1))

        m_again = importlib.import_module(NAME)        # still in sys.modules
        del sys.modules[NAME]
        m2 = importlib.import_module(NAME)             # after removal
        in_modules_is_m1 = sys.modules[NAME] is m1
        parent_attr_is_m1 = sys.modules["korvantis.cmds.quotes"].kline is m1
        m3 = importlib.reload(m1)                      # reload
        m4 = importlib.reload(m2)

        report(
            same=[m_again is m1, m2 is m1, m3 is m1, m4 is m1],
            in_modules_is_m1=in_modules_is_m1,
            parent_attr_is_m1=parent_attr_is_m1,
            command_calls=calls,
            class_same=m1.IOpKline is cls1,
            registered=base.COMMANDS.get("kline") is cls1,
            tables_same={n: id(getattr(m1, n)) == i for n, i in tables.items()},
            funcs_same={n: id(getattr(m1, n)) == i for n, i in funcs.items()},
            cache_before_none=cache_before is None,
            cache_kept=m1._kline_cache is cache,
            get_cache_same=m1._get_cache() is cache,
            period_change_kept=m1.PERIOD_MAP.get("zz") == "1 day",
            logger_kept=m1.logger is sentinel_logger,
            extra_kept=getattr(m1, "extra_attribute", None) == 42,
            ns_same=list(vars(m1)) == ns_before,
            yfinance_loaded="yfinance" in sys.modules,
            attrs=[hasattr(m1, "yfinance"), hasattr(m1, "os"), hasattr(m1, "__all__")],
        )
        ''',
        tmp_path=tmp_path,
    )
    r = ran.result
    assert r["same"] == [True, True, True, True]
    assert r["in_modules_is_m1"] and r["parent_attr_is_m1"]
    assert r["command_calls"] == [[[], {"names": ["kline"]}]], "command is called once, with names=['kline'] only"
    assert r["class_same"] and r["registered"]
    assert all(r["tables_same"].values()), r["tables_same"]
    assert all(r["funcs_same"].values()), r["funcs_same"]
    assert r["cache_before_none"]
    assert r["cache_kept"] and r["get_cache_same"]
    assert r["period_change_kept"] and r["logger_kept"] and r["extra_kept"] and r["ns_same"]
    assert r["yfinance_loaded"] is False, "yfinance is imported only inside a fallback fetch"
    assert r["attrs"] == [False, False, False]


def test_executing_the_definition_on_a_second_module_object_is_refused(tmp_path):
    """The execution step on another module object: RuntimeError; the started module is untouched."""
    ran = run_py(
        r'''
        import ctypes, types
        m = importlib.import_module(NAME)
        cls = m.IOpKline
        lib = ctypes.PyDLL(m.__file__)
        lib.PyInit_kline.restype = ctypes.c_void_p
        definition = lib.PyInit_kline()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        other = types.ModuleType(NAME)
        try:
            exec_def(other, definition)
            err = None
        except BaseException as exc:
            err = [type(exc).__name__, str(exc)]
        again = exec_def(m, definition)          # the started module itself: success, nothing runs
        report(err=err, again=again, other_names=sorted(k for k in vars(other) if not k.startswith("__")),
               untouched=m.IOpKline is cls and sys.modules[NAME] is m, missing=missing_names(m))
        ''',
        tmp_path=tmp_path,
    )
    r = ran.result
    assert r["err"] == [
        "RuntimeError",
        "Module 'kline' has already been imported. Re-initialisation is not supported.",
    ]
    assert r["again"] == 0
    assert r["other_names"] == []
    assert r["untouched"] and r["missing"] == []


# ------------------------------------------------------------ failed imports

PARVIX_INIT = '"""stub parvix"""\n'
PARVIX_DISPATCH_WITHOUT_DARG = '''
class _DArg:
    def __init__(self, name, convert=None):
        self.name, self.convert = name, convert
'''
PARVIX_DISPATCH = PARVIX_DISPATCH_WITHOUT_DARG + "DArg = _DArg\n"
PARVIX_FRAME = "def printFrame(df, title):\n    pass\n"

# Each case: stub files, code that breaks the import, the failure expected
# (type, message, line of our entry), and code that repairs it in-process.
FAILURES = [
    pytest.param(
        {"parvix/__init__.py": PARVIX_INIT, "parvix/dispatch.py": PARVIX_DISPATCH_WITHOUT_DARG,
         "parvix/frame.py": PARVIX_FRAME},
        "",
        ("ImportError", "cannot import name DArg", 16),
        "import parvix.dispatch as d; d.DArg = d._DArg",
        id="parvix.dispatch-without-DArg",
    ),
    pytest.param(
        {"parvix/__init__.py": PARVIX_INIT, "parvix/dispatch.py": PARVIX_DISPATCH},
        "",
        ("ModuleNotFoundError", "No module named 'parvix.frame'", 17),
        "open(os.path.join(STUBS, 'parvix', 'frame.py'), 'w').write('def printFrame(df, title):\\n    pass\\n');"
        " importlib.invalidate_caches()",
        id="parvix.frame-missing",
    ),
    pytest.param(
        {"loguru/__init__.py": "raise ModuleNotFoundError(\"No module named 'loguru'\", name='loguru')\n"},
        "",
        ("ModuleNotFoundError", "No module named 'loguru'", 15),
        "sys.path.remove(STUBS); sys.path_importer_cache.clear(); importlib.invalidate_caches()",
        id="loguru-stub-raises",
    ),
    pytest.param(
        None,
        "sys.modules['loguru'] = None",
        ("ModuleNotFoundError", "import of loguru halted; None in sys.modules", 15),
        "del sys.modules['loguru']",
        id="loguru-blocked",
    ),
    pytest.param(
        None,
        "sys.modules['ib_async'] = None",
        ("ModuleNotFoundError", "import of ib_async halted; None in sys.modules", 14),
        "del sys.modules['ib_async']",
        id="ib_async-blocked",
    ),
    pytest.param(
        None,
        "import ib_async, loguru; sys.modules['pandas'] = None",
        ("ModuleNotFoundError", "import of pandas halted; None in sys.modules", 19),
        "del sys.modules['pandas']",
        id="pandas-blocked",
    ),
    pytest.param(
        None,
        "import dataclasses, ib_async, pandas, loguru, parvix.dispatch, korvantis.gateway.kline_cache;"
        " saved = dataclasses.field; del dataclasses.field",
        ("ImportError", "cannot import name field", 11),
        "dataclasses.field = saved",
        id="dataclasses-without-field",
    ),
    pytest.param(
        None,
        "import korvantis.cmds.base as base; saved = base.IOp; del base.IOp",
        ("ImportError", "cannot import name IOp", 21),
        "base.IOp = saved",
        id="base-without-IOp",
    ),
    pytest.param(
        None,
        "sys.modules['korvantis.gateway.kline_cache'] = None",
        ("ModuleNotFoundError", "import of korvantis.gateway.kline_cache halted; None in sys.modules", 22),
        "del sys.modules['korvantis.gateway.kline_cache']",
        id="kline_cache-blocked",
    ),
    pytest.param(
        None,
        "sys.modules['korvantis.helpers'] = None",
        ("ModuleNotFoundError", "import of korvantis.helpers halted; None in sys.modules", 24),
        "del sys.modules['korvantis.helpers']",
        id="helpers-blocked",
    ),
    pytest.param(
        None,
        "import korvantis.helpers as real_helpers; sys.modules['korvantis.helpers'] = 42",
        ("ImportError", "from-import-* object has no __dict__ and no __all__", 24),
        "sys.modules['korvantis.helpers'] = real_helpers",
        id="helpers-without-dict-and-all",
    ),
    pytest.param(
        None,
        "import types, korvantis.helpers as real_helpers; h = types.ModuleType('korvantis.helpers');"
        " h.Future = real_helpers.Future; h.__all__ = ['Future', 'nothere']; sys.modules['korvantis.helpers'] = h",
        ("AttributeError", "module 'korvantis.helpers' has no attribute 'nothere'", 24),
        "sys.modules['korvantis.helpers'] = real_helpers",
        id="helpers-__all__-names-a-missing-attribute",
    ),
]


@pytest.mark.parametrize("stubs, breaker, expected, repair", FAILURES)
def test_failed_import_reports_the_statement_and_a_retry_runs_everything(tmp_path, stubs, breaker, expected, repair):
    ran = run_py(
        f'''
        import korvantis.cmds.base as base
        {breaker}
        mod, err = try_import()
        loaded_after_failure = [n for n in ("asyncio", "copy", "re") if n in sys.modules]
        {repair}
        calls = []
        real_command = base.command
        def counting_command(*args, **kwargs):
            calls.append(kwargs)
            return real_command(*args, **kwargs)
        base.command = counting_command
        mod2, err2 = try_import()
        report(first_ok=mod is not None, err=err, loaded=loaded_after_failure,
               err2=err2, calls=len(calls),
               missing=missing_names(mod2) if mod2 else None,
               registered=mod2 is not None and base.COMMANDS.get("kline") is mod2.IOpKline,
               cache_none=mod2 is not None and mod2._kline_cache is None,
               test_dict=mod2 is not None and mod2.__test__ == {{}},
               in_modules=mod2 is not None and sys.modules.get(NAME) is mod2)
        ''',
        stubs=stubs,
        tmp_path=tmp_path,
    )
    r = ran.result
    etype, emsg, eline = expected
    assert r["first_ok"] is False
    err = r["err"]
    assert (err["type"], err["msg"]) == (etype, emsg)
    assert err["in_modules"] is False, "a failed start-up leaves no module in sys.modules"
    ours = our_entries(err["entries"])
    assert len(ours) == 1, err["entries"]
    filename, line, name = ours[0]
    assert filename.endswith("korvantis/cmds/quotes/kline" + os.path.splitext(filename)[1])
    assert line == eline
    assert name == INIT
    assert r["loaded"] == ["asyncio", "copy", "re"], "modules imported before the failure stay imported"
    # The retry ran every statement.
    assert r["err2"] is None, r["err2"]
    assert r["calls"] == 1
    assert r["missing"] == []
    assert r["registered"] and r["cache_none"] and r["test_dict"] and r["in_modules"]


def test_base_without_command_fails_at_line_21_and_succeeds_once_restored(tmp_path):
    """A base without `command`: the traceback entry of ours is the innermost one."""
    ran = run_py(
        r'''
        import korvantis.cmds.base as base
        saved = base.command
        del base.command
        mod, err = try_import()
        calls = []
        def command(*args, **kwargs):
            calls.append([list(args), kwargs])
            return saved(*args, **kwargs)
        base.command = command
        mod2, err2 = try_import()
        report(err=err, err2=err2, calls=calls, cls=mod2 and mod2.IOpKline.__name__,
               registered=mod2 is not None and base.COMMANDS["kline"] is mod2.IOpKline)
        ''',
        tmp_path=tmp_path,
    )
    r = ran.result
    err = r["err"]
    assert err["type"] == "ImportError"
    assert err["msg"] == "cannot import name command"
    last = err["entries"][-1]
    assert SOURCE_RE.search(last[0]), err["entries"]
    assert last[0].endswith("korvantis/cmds/quotes/kline" + os.path.splitext(last[0])[1])
    assert last[1:] == [21, INIT]
    assert len(our_entries(err["entries"])) == 1
    assert r["err2"] is None
    assert r["calls"] == [[[], {"names": ["kline"]}]]
    assert r["cls"] == "IOpKline" and r["registered"]


# Failures inside the class statement, reached through names that the star
# import of korvantis.helpers supplies (they replace the earlier bindings).
HELPERS_HEAD = "from ib_async import Future\n__all__ = ['Future']\n"
CLASS_FAILURES = [
    pytest.param(
        "import dataclasses\n"
        "def field(**kw):\n    raise ValueError('field refused')\n"
        "__all__.append('field')\n",
        ("ValueError", "field refused"),
        185,
        id="field-first-call",
    ),
    pytest.param(
        "import dataclasses\n_n = []\n"
        "def field(**kw):\n    _n.append(kw)\n    if len(_n) == 2:\n        raise ValueError('second field refused')\n"
        "    return dataclasses.field(**kw)\n"
        "__all__.append('field')\n",
        ("ValueError", "second field refused"),
        186,
        id="field-second-call",
    ),
    pytest.param(
        "def command(**kw):\n    raise LookupError('command refused')\n__all__.append('command')\n",
        ("LookupError", "command refused"),
        "command",
        id="command-call",
    ),
    pytest.param(
        "def command(**kw):\n    def register(cls):\n        raise LookupError('register refused')\n"
        "    return register\n__all__.append('command')\n",
        ("LookupError", "register refused"),
        "command",
        id="registration-decorator",
    ),
    pytest.param(
        "def dataclass(cls):\n    raise TypeError('dataclass refused')\n__all__.append('dataclass')\n",
        ("TypeError", "dataclass refused"),
        "dataclass",
        id="dataclass",
    ),
    pytest.param(
        "class Meta(type):\n    def __new__(mcls, name, bases, ns):\n        if name == 'IOpKline':\n"
        "            raise RuntimeError('metaclass refused')\n        return super().__new__(mcls, name, bases, ns)\n"
        "class IOp(metaclass=Meta):\n    pass\n__all__.append('IOp')\n",
        ("RuntimeError", "metaclass refused"),
        161,
        id="metaclass-call",
    ),
    pytest.param(
        "class Meta(type):\n    @classmethod\n    def __prepare__(mcls, name, bases):\n"
        "        if name == 'IOpKline':\n            raise RuntimeError('prepare refused')\n        return {}\n"
        "class IOp(metaclass=Meta):\n    pass\n__all__.append('IOp')\n",
        ("RuntimeError", "prepare refused"),
        161,
        id="metaclass-prepare",
    ),
]


def _class_failure_script(helpers_src):
    return f'''
        import types, korvantis.helpers as real_helpers
        h = types.ModuleType("korvantis.helpers")
        exec({helpers_src!r}, h.__dict__)
        sys.modules["korvantis.helpers"] = h
        mod, err = try_import()
        sys.modules["korvantis.helpers"] = real_helpers
        mod2, err2 = try_import()
        report(err=err, err2=err2, missing=missing_names(mod2) if mod2 else None)
    '''


@pytest.mark.parametrize("helpers_src, expected, line", CLASS_FAILURES)
def test_failure_in_class_creation_reports_its_line(tmp_path, helpers_src, expected, line):
    r = run_py(_class_failure_script(HELPERS_HEAD + helpers_src), tmp_path=tmp_path).result
    err = r["err"]
    assert (err["type"], err["msg"]) == expected
    assert err["in_modules"] is False
    ours = our_entries(err["entries"])
    assert len(ours) == 1, err["entries"]
    got = ours[0][1]
    if line == "command":
        # The outermost decorator stands above `dataclass`, both above the class line.
        assert 137 < got < 161
    elif line == "dataclass":
        assert 137 < got < 161
    else:
        assert got == line
    assert r["err2"] is None and r["missing"] == []


def test_decorator_lines_put_command_above_dataclass(tmp_path):
    """The lookup, call and application of `command` report one line, `dataclass` the next one down."""
    lines = {}
    for key, src in [
        ("command-call", "def command(**kw):\n    raise LookupError('x')\n__all__.append('command')\n"),
        ("register", "def command(**kw):\n    return lambda cls: 1 / 0\n__all__.append('command')\n"),
        ("dataclass", "def dataclass(cls):\n    raise TypeError('x')\n__all__.append('dataclass')\n"),
    ]:
        err = run_py(_class_failure_script(HELPERS_HEAD + src), tmp_path=tmp_path).result["err"]
        (entry,) = our_entries(err["entries"])
        lines[key] = entry[1]
    assert lines["command-call"] == lines["register"]
    assert lines["command-call"] < lines["dataclass"] < 161


# ------------------------------------------------- a second interpreter


def test_second_interpreter_is_refused(tmp_path):
    ran = run_py(
        r'''
        m = importlib.import_module(NAME)
        cls = m.IOpKline
        try:
            import _interpreters
        except ImportError as exc:
            report(skip="no _interpreters module in this build: %s" % exc)
            raise SystemExit(0)
        try:
            try:
                interp = _interpreters.create(_interpreters.new_config("legacy"))
            except TypeError:
                interp = _interpreters.create("legacy")
        except Exception as exc:
            report(skip="cannot create a legacy shared-GIL interpreter: %r" % exc)
            raise SystemExit(0)
        def attempt(interp):
            out_r, out_w = os.pipe()
            code = CODE.replace("FD", str(out_w))
            problem = _interpreters.run_string(interp, code)
            _interpreters.destroy(interp)
            os.close(out_w)
            data = os.read(out_r, 65536).decode()
            os.close(out_r)
            return (json.loads(data) if data else ["no answer", repr(problem)]), problem

        CODE = ("import os, json\n"
                "try:\n"
                "    import korvantis.cmds.quotes.kline\n"
                "except BaseException as exc:\n"
                "    got = [type(exc).__name__, str(exc)]\n"
                "else:\n"
                "    got = None\n"
                "os.write(FD, json.dumps(got).encode())\n")
        got, problem = attempt(interp)

        # An own-GIL interpreter: the interpreter itself refuses before the create step.
        try:
            iso, _ = attempt(_interpreters.create("isolated"))
        except Exception as exc:
            iso = ["unavailable", repr(exc)]
        report(got=got, problem=repr(problem), iso=iso,
               untouched=sys.modules[NAME] is m and m.IOpKline is cls, missing=missing_names(m))
        ''',
        tmp_path=tmp_path,
    )
    r = ran.result
    if "skip" in r:
        pytest.skip(r["skip"])
    assert r["got"] == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ], r
    assert r["untouched"] and r["missing"] == []
    if r["iso"] and r["iso"][0] != "unavailable":
        assert r["iso"][0] == "ImportError"
        assert "does not support loading in subinterpreters" in r["iso"][1]


# ---------------------------------------------------------- version check

PREIMPORT = (
    "import asyncio, copy, datetime, math, re, dataclasses, typing, collections, collections.abc, "
    "ib_async, loguru, parvix.dispatch, parvix.frame, pandas, korvantis.cmds.base, "
    "korvantis.gateway.kline_cache, korvantis.helpers"
)
VERSION_TEXT = "compile time Python version 3.13 of module 'korvantis.cmds.quotes.kline' does not match runtime version {}"


@pytest.mark.parametrize(
    "fake, expected",
    [
        pytest.param("(3, 12, 0, 'final', 0)", "3.12", id="tuple-3.12"),
        pytest.param(
            "collections.namedtuple('version_info', 'major minor micro releaselevel serial')(3, 12, 4, 'final', 0)",
            "3.12",
            id="namedtuple-3.12",
        ),
        pytest.param("(3, 14, 0, 'alpha', 1)", "3.14", id="tuple-3.14"),
        pytest.param("(4, 13, 0, 'final', 0)", "4.13", id="major-4"),
        pytest.param("(2, 7, 18, 'final', 0)", "2.7", id="major-2"),
        pytest.param("(3, 13, 99, 'candidate', 7)", None, id="micro-and-level-ignored"),
    ],
)
def test_version_check_warns_once_and_the_import_succeeds(tmp_path, fake, expected):
    ran = run_py(
        f'''
        {PREIMPORT}
        real = sys.version_info
        sys.version_info = {fake}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            mod, err = try_import()
        sys.version_info = real
        report(err=err, warnings=[[w.category.__name__, str(w.message)] for w in caught],
               missing=missing_names(mod) if mod else None)
        ''',
        tmp_path=tmp_path,
    )
    r = ran.result
    assert r["err"] is None
    assert r["missing"] == []
    runtime = [w for w in r["warnings"] if w[0] == "RuntimeWarning"]
    if expected is None:
        assert runtime == []
    else:
        assert runtime == [["RuntimeWarning", VERSION_TEXT.format(expected)]]
    assert [w for w in r["warnings"] if "compile time" in w[1]] == runtime


def test_version_warning_as_error_fails_the_import_without_entry_then_retry_succeeds(tmp_path):
    ran = run_py(
        f'''
        {PREIMPORT}
        import korvantis.cmds.base as base
        calls = []
        real_command = base.command
        base.command = lambda **kw: (calls.append(kw), real_command(**kw))[1]
        real = sys.version_info
        sys.version_info = (3, 12, 1, "final", 0)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            mod, err = try_import()
        calls_after_failure = len(calls)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            mod2, err2 = try_import()
        sys.version_info = real
        report(first_ok=mod is not None, err=err, calls_after_failure=calls_after_failure, err2=err2,
               warnings=[[w.category.__name__, str(w.message)] for w in caught if w.category is RuntimeWarning],
               calls=len(calls), missing=missing_names(mod2) if mod2 else None)
        ''',
        tmp_path=tmp_path,
    )
    r = ran.result
    assert r["first_ok"] is False
    err = r["err"]
    assert err["type"] == "RuntimeWarning"
    assert err["msg"] == VERSION_TEXT.format("3.12")
    assert err["in_modules"] is False
    assert_no_entry_of_ours(err["entries"])
    assert r["calls_after_failure"] == 0, "no start-up statement ran after the failed version check"
    assert r["err2"] is None
    assert r["warnings"] == [["RuntimeWarning", VERSION_TEXT.format("3.12")]]
    assert r["calls"] == 1 and r["missing"] == []


# ------------------------------------------- the star import of helpers


def _helpers_script(helpers_src, check):
    return f'''
        import types, korvantis.cmds.base as base
        base_calls = []
        real_command = base.command
        def base_command(**kw):
            base_calls.append(kw)
            return real_command(**kw)
        base.command = base_command
        h = types.ModuleType("korvantis.helpers")
        exec({textwrap.dedent(helpers_src)!r}, h.__dict__)
        sys.modules["korvantis.helpers"] = h
        mod, err = try_import()
        if err is not None:
            report(err=err)
            raise SystemExit(0)
        out = {{"err": None, "base_calls": len(base_calls)}}
{textwrap.indent(textwrap.dedent(check), " " * 8)}
        report(**out)
    '''


HELPERS_CASES = [
    pytest.param(
        """
        from ib_async import Future
        class Recorder:
            def __init__(self): self.lines = []
            def __getattr__(self, level):
                return lambda fmt, *args: self.lines.append([level, fmt.format(*args)])
        logger = Recorder()
        __all__ = ["Future", "logger"]
        """,
        """
        import asyncio
        obj = mod.IOpKline(); obj.symbol = ""; obj.rest = []
        result = asyncio.run(obj.run())
        out.update(is_stub=mod.logger is h.logger, lines=h.logger.lines, result=result)
        """,
        {"is_stub": True, "lines": [["error", "No symbol provided"]], "result": {"error": "No symbol provided"},
         "base_calls": 1},
        id="logger-replaced",
    ),
    pytest.param(
        """
        import datetime as _real
        from ib_async import Future
        class _FixedDatetime(_real.datetime):
            @classmethod
            def now(cls, tz=None):
                return cls(2001, 2, 3, 4, 5, 6)
        datetime = type(_real)("fake_datetime")
        datetime.datetime = _FixedDatetime
        datetime.timedelta = _real.timedelta
        __all__ = ["Future", "datetime"]
        """,
        """
        out.update(is_stub=mod.datetime is h.datetime,
                   today=str(mod._parse_date("today")), yesterday=str(mod._parse_date("yesterday")))
        """,
        {"is_stub": True, "today": "2001-02-03", "yesterday": "2001-02-02", "base_calls": 1},
        id="datetime-replaced",
    ),
    pytest.param(
        """
        from ib_async import Future
        import korvantis.cmds.base as _b
        calls = []
        def command(**kw):
            calls.append(kw)
            return lambda cls: cls
        __all__ = ["Future", "command"]
        """,
        """
        out.update(calls=h.calls, is_stub=mod.command is h.command,
                   registered="kline" in base.COMMANDS)
        """,
        {"calls": [{"names": ["kline"]}], "is_stub": True, "base_calls": 0, "registered": False},
        id="command-replaced",
    ),
    pytest.param(
        """
        from ib_async import Future
        import dataclasses as _dc
        seen = []
        def dataclass(cls):
            seen.append([cls.__name__, list(cls.__dict__.get("__annotations__", {}))])
            return _dc.dataclass(cls)
        fields = []
        def field(**kw):
            fields.append(kw)
            return _dc.field(**kw)
        __all__ = ["Future", "dataclass", "field"]
        """,
        """
        out.update(seen=h.seen, fields=h.fields)
        """,
        {"seen": [["IOpKline", ["symbol", "rest"]]], "fields": [{"init": False}, {"init": False}], "base_calls": 1},
        id="dataclass-and-field-replaced",
    ),
    pytest.param(
        """
        from ib_async import Future
        class Meta(type):
            made = []
            def __new__(mcls, name, bases, ns):
                if name == "IOpKline":
                    Meta.made.append([name, [b.__name__ for b in bases], [k for k in ns]])
                return super().__new__(mcls, name, bases, ns)
        class IOp(metaclass=Meta):
            pass
        __all__ = ["Future", "IOp"]
        """,
        """
        out.update(made=h.Meta.made, mro=[c.__name__ for c in mod.IOpKline.__mro__],
                   meta=type(mod.IOpKline).__name__)
        """,
        {
            "made": [["IOpKline", ["IOp"], ["__module__", "__qualname__", "__doc__", "__annotations__",
                                            "requires_gateway", "symbol", "rest", "argmap", "run", "_kline",
                                            "_history", "_intraday", "_yf_history", "_run_yfinance",
                                            "_kline_yfinance", "_history_yfinance", "_intraday_yfinance"]]],
            "mro": ["IOpKline", "IOp", "object"],
            "meta": "Meta",
            "base_calls": 1,
        },
        id="IOp-replaced-metaclass-sees-namespace-in-order",
    ),
    pytest.param(
        """
        from ib_async import Future
        class _Real:
            pass
        class _Entries:
            def __mro_entries__(self, bases):
                return (_Real,)
        IOp = _Entries()
        __all__ = ["Future", "IOp"]
        """,
        """
        out.update(mro=[c.__name__ for c in mod.IOpKline.__mro__],
                   orig=mod.IOpKline.__dict__.get("__orig_bases__", ("absent",))[0] is h.IOp)
        """,
        {"mro": ["IOpKline", "_Real", "object"], "orig": True, "base_calls": 1},
        id="IOp-with-__mro_entries__",
    ),
    pytest.param(
        """
        from ib_async import Future
        public_thing = 1
        _hidden = 2
        """,
        """
        out.update(public=mod.__dict__.get("public_thing"), hidden="_hidden" in vars(mod),
                   future=mod.Future is h.Future)
        """,
        {"public": 1, "hidden": False, "future": True, "base_calls": 1},
        id="no-__all__-public-names-of-__dict__",
    ),
    pytest.param(
        """
        only = "x"
        __all__ = ["only"]
        """,
        """
        out.update(has_future="Future" in vars(mod), only=mod.only)
        """,
        {"has_future": False, "only": "x", "base_calls": 1},
        id="no-Future-start-up-still-succeeds",
    ),
]


@pytest.mark.parametrize("helpers_src, check, expected", HELPERS_CASES)
def test_star_import_of_helpers_replaces_earlier_bindings(tmp_path, helpers_src, check, expected):
    r = run_py(_helpers_script(helpers_src, check), tmp_path=tmp_path).result
    assert r["err"] is None, r["err"]
    for key, value in expected.items():
        assert r[key] == value, (key, r)


# -------------------------------------- what the started module holds

USAGE = (
    "Fetch candlestick / OHLCV data via IBKR.\n"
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
    "    "
)


def test_module_docstring_and_definition_name():
    assert kline.__doc__ == "Command: kline\n\nCategory: Live Market Quotes\n"
    assert kline.__name__ == NAME
    assert kline.__spec__.name == NAME


def test_usage_text():
    doc = kline.IOpKline.__doc__
    assert len(doc) == 825
    assert doc.endswith("\n    ")
    assert doc == USAGE
    lines = doc.split("\n")
    assert len(lines) == 21 and doc.count("\n") == 20
    assert lines[-1] == "    "
    # Column (counting from 1) of "#" on lines 4 to 6.
    assert [line.index("#") + 1 for line in lines[3:6]] == [55, 55, 56]
    assert all("#" not in line for i, line in enumerate(lines) if i not in (3, 4, 5))


def test_class_attributes_annotations_and_fields():
    cls = kline.IOpKline
    assert cls.requires_gateway is False
    assert "requires_gateway" in cls.__dict__
    assert cls.__annotations__ == {"symbol": "str", "rest": "list[str]"}
    assert list(cls.__annotations__) == ["symbol", "rest"]
    fields = dataclasses.fields(cls)
    assert [(f.name, f.type, f.init) for f in fields] == [("symbol", "str", False), ("rest", "list[str]", False)]
    for f in fields:
        assert f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
    assert "requires_gateway" not in {f.name for f in fields}
    assert cls.__module__ == NAME and cls.__qualname__ == "IOpKline" and cls.__name__ == "IOpKline"


def test_class_base_metaclass_registration_and_dataclass_behaviour():
    from korvantis.cmds import base

    cls = kline.IOpKline
    assert cls.__bases__ == (base.IOp,)
    assert type(cls) is type(base.IOp)
    assert base.COMMANDS["kline"] is cls
    assert "__orig_bases__" not in cls.__dict__
    obj = cls()
    with pytest.raises(TypeError):
        cls("AAPL")
    with pytest.raises(TypeError):
        cls(symbol="AAPL")
    with pytest.raises(AttributeError):
        obj.symbol
    with pytest.raises(AttributeError):
        obj.rest
    a, b = cls(), cls()
    a.symbol, a.rest, b.symbol, b.rest = "AAPL", ["day"], "AAPL", ["day"]
    assert a == b
    b.rest = ["week"]
    assert a != b
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(a)
    assert repr(a) == "IOpKline(symbol='AAPL', rest=['day'])"


def test_module_and_class_namespaces_in_binding_order(tmp_path):
    """In a fresh process: other tests rebind and restore names, which moves them to the end."""
    r = run_py(
        r'''
        m = importlib.import_module(NAME)
        report(keys=[k for k in vars(m) if not (k.startswith("__") and k.endswith("__")) or k == "__test__"],
               dunders=[k for k in vars(m) if k.startswith("__") and k.endswith("__")],
               class_keys=list(m.IOpKline.__dict__))
        ''',
        tmp_path=tmp_path,
    ).result
    wanted = ["asyncio", "copy", "datetime", "math", "re", "dataclass", "field", "TYPE_CHECKING", "Contract",
              "logger", "DArg", "printFrame", "pd", "IOp", "command", "KlineCache", "Future", "PERIOD_MAP",
              "ADJUST_KEYWORDS", "BAR_SECONDS", "PERIOD_DEFAULT_COUNT", "DURATION_FACTOR", "YF_PERIOD",
              "YF_INTERVAL", "_kline_cache", "_get_cache", "_is_date", "_is_period", "_parse_date",
              "_calc_duration", "_strip_tz", "_normalize_yfinance_df", "IOpKline", "__test__"]
    assert r["keys"] == wanted
    assert r["dunders"][-1] == "__test__"
    assert "__all__" not in r["dunders"]
    # The class namespace in insertion order (dataclass adds its own keys after these).
    class_wanted = ["__module__", "__doc__", "__annotations__", "requires_gateway", "argmap", "run", "_kline",
                    "_history", "_intraday", "_yf_history", "_run_yfinance", "_kline_yfinance", "_history_yfinance",
                    "_intraday_yfinance"]
    assert r["class_keys"][: len(class_wanted)] == class_wanted


def test_imported_names_are_the_outside_objects():
    import asyncio
    import copy
    import datetime
    import math

    import ib_async
    import loguru
    import pandas
    import parvix.dispatch
    import parvix.frame
    import typing

    import korvantis.cmds.base as base
    import korvantis.gateway.kline_cache as kc
    import korvantis.helpers as helpers

    expected = {
        "asyncio": asyncio, "copy": copy, "datetime": datetime, "math": math, "re": re,
        "dataclass": dataclasses.dataclass, "field": dataclasses.field, "TYPE_CHECKING": typing.TYPE_CHECKING,
        "Contract": ib_async.Contract, "logger": loguru.logger, "DArg": parvix.dispatch.DArg,
        "printFrame": parvix.frame.printFrame, "pd": pandas, "IOp": base.IOp, "command": base.command,
        "KlineCache": kc.KlineCache, "Future": helpers.Future,
    }
    ns = vars(kline)
    # conftest-style fixtures may rebind logger/printFrame on the module; none are active here.
    for name, obj in expected.items():
        assert ns[name] is obj, name
    assert ns["Future"] is ib_async.Future


def test_test_dict_no_all_and_no_start_up_imports_of_yfinance_or_os():
    assert kline.__test__ == {} and type(kline.__test__) is dict
    assert not hasattr(kline, "__all__")
    assert not hasattr(kline, "yfinance")
    assert not hasattr(kline, "os")
    assert kline._kline_cache is None  # conftest's fresh_cache keeps each test at start-up state


def test_tables_are_plain_builtin_containers():
    assert type(kline.PERIOD_MAP) is dict and len(kline.PERIOD_MAP) == 17
    assert type(kline.ADJUST_KEYWORDS) is set and kline.ADJUST_KEYWORDS == {"adj", "forward"}
    for name, size in [("BAR_SECONDS", 9), ("PERIOD_DEFAULT_COUNT", 9), ("DURATION_FACTOR", 2), ("YF_PERIOD", 9),
                       ("YF_INTERVAL", 9)]:
        table = getattr(kline, name)
        assert type(table) is dict and len(table) == size, name


def test_module_functions_are_builtin_functions_of_the_module():
    for name in ["_get_cache", "_is_date", "_is_period", "_parse_date", "_calc_duration", "_strip_tz",
                 "_normalize_yfinance_df"]:
        f = getattr(kline, name)
        assert isinstance(f, types.BuiltinFunctionType), name
        assert f.__module__ == NAME and f.__name__ == name
