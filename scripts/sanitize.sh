#!/usr/bin/env bash
# One run of the module's tests against an AddressSanitizer + UBSan build of
# the extension.
#
# The sanitized build lives in build/asan and is loaded through PYTHONPATH
# from an overlay copy of the installed korvantis package (build/asan/site);
# the virtual environment itself is never touched. Python allocates with
# plain malloc (PYTHONMALLOC=malloc), so a use-after-free or double free of a
# Python object is caught as well as one of the module's own memory. The
# memory-growth tests are left out (marker "leak", or "memory" in the name:
# the sanitizer's quarantine holds freed memory, so the resident set grows by
# design); everything else under tests/ runs. Any sanitizer report whose stack holds a frame of the module fails
# the run; reports are kept in build/asan/logs.
#
#   scripts/sanitize.sh [extra pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
PY="$ROOT/.venv/bin/python"
CMAKE="$ROOT/.venv/bin/cmake"
[ -x "$CMAKE" ] || CMAKE=cmake
BUILD="$ROOT/build/asan"
SITE="$BUILD/site"
LOGS="$BUILD/logs"
started=$(date +%s)

echo "== building the sanitized extension in $BUILD"
generator=()
if "$PY" -c 'import ninja' 2>/dev/null || command -v ninja >/dev/null; then
  generator=(-G Ninja)
  [ -x "$ROOT/.venv/bin/ninja" ] && generator+=(-DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")
fi
"$CMAKE" -S "$ROOT" -B "$BUILD" "${generator[@]}" -DSANITIZE=ON -DKLINE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$PY" >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
"$CMAKE" --build "$BUILD" --parallel >"$BUILD.build.log" 2>&1 || { cat "$BUILD.build.log"; exit 1; }
SO="$(find "$BUILD" -maxdepth 1 -name 'kline*.so' | head -1)"
[ -n "$SO" ] || { echo "no sanitized kline*.so in $BUILD" >&2; exit 1; }

echo "== overlay package in $SITE"
PKG="$("$PY" -c 'import korvantis, os; print(os.path.dirname(korvantis.__file__))')"
rm -rf "$SITE" && mkdir -p "$SITE"
cp -r "$PKG" "$SITE/korvantis"
find "$SITE" -name '__pycache__' -prune -exec rm -rf {} +
rm -f "$SITE"/korvantis/cmds/quotes/kline*.so
cp "$SO" "$SITE/korvantis/cmds/quotes/"

rm -rf "$LOGS" && mkdir -p "$LOGS"
# The interpreter links neither the sanitizer runtime nor libstdc++: both are
# preloaded, so the runtime comes first and finds the real __cxa_throw.
LIBASAN="$(g++ -print-file-name=libasan.so)"
LIBSTDCXX="$(g++ -print-file-name=libstdc++.so)"
export LD_PRELOAD="$LIBASAN:$LIBSTDCXX"
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$LOGS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan"

loaded="$("$PY" -c 'import korvantis.cmds.quotes.kline as k; print(k.__file__)')"
case "$loaded" in
  "$SITE"/*) echo "== module under test: $loaded" ;;
  *) echo "the sanitized module was not the one imported: $loaded" >&2; exit 1 ;;
esac

echo "== pytest tests -m 'not leak' -k 'not memory' under ASan+UBSan, ${JOBS:-4} processes"
set +e
"$PY" -m pytest -q -p no:cacheprovider -n "${JOBS:-4}" --dist load --maxschedchunk 1 \
  tests -m "not leak" -k "not memory" "$@"
status=$?
set -e

elapsed=$(( $(date +%s) - started ))
reports=$(find "$LOGS" -type f | sort)
ours=0
for r in $reports; do
  if grep -q -E 'kline\.cpython|/src/(runtime|kline)/' "$r"; then
    ours=$((ours + 1))
    echo "== sanitizer report in the module: $r"; cat "$r"
  else
    echo "== sanitizer report outside the module: $r"; head -40 "$r"
  fi
done
echo "== sanitize: pytest exit $status, $(echo "$reports" | grep -c . || true) report(s), $ours in the module, ${elapsed}s"
if [ "$ours" -gt 0 ] || [ -n "$reports" ] || [ "$status" -ne 0 ]; then exit 1; fi
