# Every target does the set-up it needs, so each works on a fresh clone.
VENV    := .venv
PY      := $(VENV)/bin/python
PIP     := $(PY) -m pip
STAMP   := $(VENV)/.stamp
EXT_SRC := $(shell find src -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
CLIENT_SRC := $(shell find client -name '*.py' -o -name 'pyproject.toml')

.PHONY: setup build run test leak sanitize bench clean

setup: $(STAMP)/ext $(STAMP)/client

$(STAMP)/venv:
	@command -v g++ >/dev/null || (apt-get update -qq && apt-get install -y -qq g++ make)
	@rm -rf $(VENV)
	"$$(scripts/find-python.sh)" -m venv $(VENV)
	@mkdir -p $(STAMP) && touch $@

$(STAMP)/deps: $(STAMP)/venv requirements.txt requirements-dev.txt
	$(PIP) install -q -r requirements-dev.txt
	@touch $@

$(STAMP)/ext: $(STAMP)/deps $(EXT_SRC)
	$(PIP) install -q --no-build-isolation --no-deps .
	@touch $@

$(STAMP)/client: $(STAMP)/deps $(CLIENT_SRC)
	$(PIP) install -q --no-build-isolation --no-deps ./client
	@touch $@

build: $(STAMP)/ext

# make run ARGS="AAPL day 100"  [GATEWAY=127.0.0.1:4002]
run: setup
	@$(PY) -m korvantis.cli $(if $(GATEWAY),--gateway $(GATEWAY)) kline $(ARGS)

test: setup
	$(PY) -m pytest -q tests client/tests

# 6,500 rounds of every case: about 105,000 invocations (the test prints the numbers).
leak: setup
	KLINE_LEAK_ROUNDS=6500 $(PY) -m pytest -q -s tests -m leak

sanitize: setup
	scripts/sanitize.sh

bench: setup
	$(PY) bench/bench.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV) .pytest_cache
