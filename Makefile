# dashlift: `make demo` and `make test` do all the set-up on a fresh Debian 12.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
BIN := $(BUILD_DIR)/dashlift
DEMO_DIR := build/demo
PREFIX ?= /usr/local

.PHONY: all deps configure build build-bin demo test check-promql check-verify check-logql check-stack fuzz install clean \
  test-steps step-ctest step-promql step-promql-underscore step-promql-init step-mutants step-mutants-underscore \
  step-verify step-verify-underscore step-verify-init step-logql

# Steps at a time in make test, and ctest's tests at a time: one per core.
JOBS := $(shell nproc 2>/dev/null || echo 2)
HAVE_PROMTOOL := $(shell command -v promtool 2>/dev/null)

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The demo needs the binary only, not the tests and benchmarks.
build-bin: configure
	@cmake --build --preset $(PRESET) --target dashlift

demo: build-bin
	@mkdir -p $(DEMO_DIR)
	@bash scripts/demo.sh $(BIN) $(DEMO_DIR)

# ctest and the check scripts run side by side, JOBS at a time, each step's
# output printed in one piece when it ends, while the stack of scripts/stack/
# starts and gathers its samples in the background; then the stack test.
test: build
	@DASHLIFT_STACK_MIN_DATA=$${DASHLIFT_STACK_MIN_DATA:-90} bash scripts/stack/e2e.sh $(BUILD_DIR) \
	  $(MAKE) --no-print-directory -j$(JOBS) --output-sync=target test-steps

# ctest first: it is the longest step.
test-steps: step-ctest $(if $(HAVE_PROMTOOL),step-promql step-promql-underscore step-promql-init \
  step-mutants step-mutants-underscore step-verify step-verify-underscore step-verify-init) step-logql

step-ctest:
	@ctest --preset $(PRESET) -j $(JOBS)

# The corpus against a real stack of Debian services and exporters
# (scripts/stack/): at least DASHLIFT_STACK_MIN_DATA percent (default 90) of
# the translated dashboard targets return data.
check-stack: build
	@DASHLIFT_STACK_MIN_DATA=$${DASHLIFT_STACK_MIN_DATA:-90} bash scripts/stack/e2e.sh $(BUILD_DIR)

# promtool over the corpus in each mapping mode, and the mutation test.
check-promql: build
	@$(MAKE) --no-print-directory step-promql step-promql-underscore step-promql-init \
	  step-mutants step-mutants-underscore

step-promql:
	@bash scripts/check-promql.sh $(BIN)
	@bash scripts/check-promql-alerts.sh $(BIN)
	@bash scripts/check-alert-rules.sh $(BIN)

step-promql-underscore:
	@bash scripts/check-promql.sh $(BIN) scripts/underscore-mapping.yaml
	@bash scripts/check-promql-alerts.sh $(BIN) "" scripts/underscore-mapping.yaml
	@bash scripts/check-alert-rules.sh $(BIN) "" scripts/underscore-mapping.yaml

step-promql-init:
	@bash scripts/check-promql.sh $(BIN) init
	@bash scripts/check-promql-alerts.sh $(BIN) "" init
	@bash scripts/check-alert-rules.sh $(BIN) "" init

step-mutants:
	@python3 scripts/mutants.py --bin $(BIN)

step-mutants-underscore:
	@python3 scripts/mutants.py --bin $(BIN) --mapping scripts/underscore-mapping.yaml --every 4

# verify over the corpus in each mapping mode: no translated target may differ
# from Datadog's value.
check-verify: build
	@$(MAKE) --no-print-directory step-verify step-verify-underscore step-verify-init

step-verify:
	@bash scripts/check-verify.sh $(BIN)

step-verify-underscore:
	@bash scripts/check-verify.sh $(BIN) scripts/underscore-mapping.yaml

step-verify-init:
	@bash scripts/check-verify.sh $(BIN) init

# libFuzzer targets (clang-14, address and undefined sanitizers) in build/fuzz.
fuzz:
	@DASHLIFT_FUZZ=1 bash scripts/install-deps.sh
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

check-logql: build
	@$(MAKE) --no-print-directory step-logql

step-logql:
	@bash scripts/check-logql.sh $(BIN)

install: build
	@install -D -m 0755 $(BIN) $(DESTDIR)$(PREFIX)/bin/dashlift

clean:
	@rm -rf build
