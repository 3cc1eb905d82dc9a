# Every target does the set-up it needs, so each works on a fresh clone.
# The first set-up prints one line per step (its output goes to build/setup.log);
# later runs repeat nothing.
VENV    := .venv
PY      := $(VENV)/bin/python
PIP     := $(PY) -m pip
STAMP   := $(VENV)/.stamp
STEP    := scripts/step.sh
EXT_SRC := $(shell find src -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
CLIENT_SRC := $(shell find client -path client/tests -prune -o \( -name '*.py' -o -name 'pyproject.toml' \) -print)
# The project's own builds treat compiler warnings as errors (a build from the
# source distribution does not).
WERROR  := --config-settings=cmake.define.KLINE_WERROR=ON
# Test processes: more than the cores, so that tests waiting on a silent
# gateway overlap with tests that compute. Each test is its own unit of work
# (loadgroup), handed out in turn with the long ones first (tests/conftest.py),
# so that no two long ones queue up in one process.
JOBS    ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -lt 4 ] && n=4; echo $$n)

.PHONY: setup build run demo test test-generic leak sanitize bench clean

setup: $(STAMP)/ext $(STAMP)/client

$(STAMP)/venv:
	$(eval PYTHON313 := $(shell scripts/find-python.sh))
	$(if $(filter /%,$(firstword $(PYTHON313))),,$(error $(or $(PYTHON313),needs CPython 3.13: scripts/find-python.sh found none)))
	@command -v g++ >/dev/null || $(STEP) "installing g++ with apt-get" \
	  sh -c 'apt-get update -qq && apt-get install -y -qq g++'
	@rm -rf $(VENV)
	@$(STEP) "making the virtual environment $(VENV) with $(PYTHON313)" "$(PYTHON313)" -m venv $(VENV)
	@mkdir -p $(STAMP) && touch $@

$(STAMP)/deps: $(STAMP)/venv requirements.txt requirements-dev.txt
	@$(STEP) "installing the pinned packages of requirements-dev.txt" \
	  $(PIP) install -r requirements-dev.txt
	@touch $@

$(STAMP)/ext: $(STAMP)/deps $(EXT_SRC)
	@$(STEP) "building and installing the extension" \
	  $(PIP) install --no-build-isolation --no-deps $(WERROR) .
	@touch $@

$(STAMP)/client: $(STAMP)/deps $(CLIENT_SRC)
	@$(STEP) "installing the stand-in client" $(PIP) install --no-build-isolation --no-deps ./client
	@touch $@

build: $(STAMP)/ext

# make run ARGS="AAPL day 100"  [GATEWAY=127.0.0.1:4002]
run: setup
	@$(PY) -m korvantis.cli $(if $(GATEWAY),--gateway $(GATEWAY)) kline $(ARGS)

# make demo ARGS="AAPL day 20": kline through the real ib_async client against
# the loopback gateway of the tests, on a free port.
demo: setup
	@$(PY) scripts/demo.py $(ARGS)

# make test ARGS="-k range"  [JOBS=N]
test: setup
	$(PY) -m pytest -q -n $(JOBS) --dist loadgroup tests client/tests $(ARGS)

# The same suite with every remembered look-up and interpreter fast path of the
# extension switched off: each name, attribute and method is looked up
# through the interpreter's generic path.
test-generic: setup
	KLINE_GENERIC_PATHS=1 $(PY) -m pytest -q -n $(JOBS) --dist loadgroup tests client/tests $(ARGS)

# 6,500 rounds of every case: about 105,000 invocations (the test prints the numbers).
leak: setup
	KLINE_LEAK_ROUNDS=6500 $(PY) -m pytest -q -s tests -m leak

sanitize: setup
	scripts/sanitize.sh

bench: setup
	$(PY) bench/bench.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV) .pytest_cache
