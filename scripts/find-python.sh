#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter: apt's python3.13, then a
# pyenv build, then any python3.13 on PATH. Installs apt's when none is found.
set -eu
is313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }
for cand in /usr/bin/python3.13 \
            "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 \
            "$(command -v python3.13 2>/dev/null || true)"; do
  if [ -n "$cand" ] && [ -x "$cand" ] && is313 "$cand"; then echo "$cand"; exit 0; fi
done
if command -v pyenv >/dev/null 2>&1; then
  p="$(pyenv prefix 3.13 2>/dev/null || true)"
  if [ -n "$p" ] && is313 "$p/bin/python3.13"; then echo "$p/bin/python3.13"; exit 0; fi
fi
if command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq >&2 && apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >&2
  if is313 /usr/bin/python3.13; then echo /usr/bin/python3.13; exit 0; fi
fi
echo "no CPython 3.13 found" >&2
exit 1
