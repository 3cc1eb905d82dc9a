#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter that can make a virtual
# environment and build extensions: $KLINE_PYTHON when set, else apt's
# python3.13, a pyenv build, or a python3.13 on PATH. When there is none and
# apt offers python3.13 (as root), installs it, with one progress line.
# Otherwise prints one line "needs CPython 3.13: ..." and exits 1. The result
# goes to standard output, progress to standard error.
set -u

usable() {
  "$1" - >/dev/null 2>&1 <<'PY'
import os, sys, sysconfig
assert sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 13)
import ensurepip, venv  # noqa: F401  (Debian splits these off: python3.13-venv)
assert os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))  # python3.13-dev
PY
}

needs() { echo "needs CPython 3.13: $*"; exit 1; }

if [ -n "${KLINE_PYTHON:-}" ]; then
  usable "$KLINE_PYTHON" && { echo "$KLINE_PYTHON"; exit 0; }
  needs "KLINE_PYTHON=$KLINE_PYTHON is no CPython 3.13 with venv and headers"
fi

candidates=(/usr/bin/python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13)
if command -v pyenv >/dev/null 2>&1; then
  candidates+=("$(pyenv prefix 3.13 2>/dev/null)/bin/python3.13")
fi
candidates+=("$(command -v python3.13 2>/dev/null)")
for cand in "${candidates[@]}"; do
  if [ -n "$cand" ] && [ -x "$cand" ] && usable "$cand"; then echo "$cand"; exit 0; fi
done

where="none found (KLINE_PYTHON, /usr/bin/python3.13, pyenv, python3.13 on PATH; with venv and headers)"
if ! command -v apt-get >/dev/null 2>&1; then
  needs "$where and no apt-get to install it; install CPython 3.13 or set KLINE_PYTHON"
fi
if [ "${EUID:-$(id -u)}" -ne 0 ]; then
  needs "$where; as root, apt-get install python3.13 python3.13-venv python3.13-dev, or set KLINE_PYTHON"
fi
echo "set-up: looking for python3.13 in apt's packages (apt-get update)" >&2
apt-get update -qq >/dev/null 2>&1
if ! apt-cache show python3.13 >/dev/null 2>&1; then
  needs "$where and apt has no python3.13 package; install CPython 3.13 (e.g. pyenv install 3.13) or set KLINE_PYTHON"
fi
echo "set-up: installing python3.13, python3.13-venv and python3.13-dev with apt-get" >&2
if ! apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null 2>&1; then
  needs "$where and apt-get install python3.13 python3.13-venv python3.13-dev failed"
fi
usable /usr/bin/python3.13 && { echo /usr/bin/python3.13; exit 0; }
needs "apt's /usr/bin/python3.13 cannot make a virtual environment or build extensions"
