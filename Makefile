# make run   - install what is missing, build, serve examples/www on 127.0.0.1:8080
# make test  - install what is missing, build, run every unit and black-box test
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
PYTHON    ?= /usr/bin/python3
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=
# Let ccache hit across clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps build run test unit blackbox test-asan fuzz bench clean examples browser-deps

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	ninja -C $(BUILD_DIR) -j $(JOBS)

examples:
	@scripts/build-examples

run: build examples
	@mkdir -p /tmp/ui-server-run
	@if [ "$$(id -u)" = 0 ]; then chown nobody:nogroup /tmp/ui-server-run; EXTRA="-user nobody -group nogroup"; fi; \
	exec $(BUILD_DIR)/ui-server -http-host 127.0.0.1 -http-port 8080 -static-path examples/www/ \
	  -base-dir /tmp/ui-server-run/ -secure-cookies=false -log info $$EXTRA $(ARGS)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit

browser-deps:
	@cd tests/browser && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; }

blackbox: build examples browser-deps
	UI_SERVER_BIN=$(abspath $(BUILD_DIR))/ui-server $(PYTHON) -m pytest -q tests

test: build examples browser-deps
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit
	UI_SERVER_BIN=$(abspath $(BUILD_DIR))/ui-server $(PYTHON) -m pytest -q tests

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DUI_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	ninja -C $(ASAN_DIR) -j $(JOBS)
	@scripts/build-examples
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L unit
	ASAN_OPTIONS=detect_leaks=1 UI_SERVER_BIN=$(abspath $(ASAN_DIR))/ui-server $(PYTHON) -m pytest -q tests

# libFuzzer targets (clang), each run for FUZZ_SECONDS.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 120
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DUI_FUZZ=ON -DUI_TESTS=OFF
	ninja -C $(FUZZ_DIR) -j $(JOBS)
	@for f in $(FUZZ_DIR)/tests/fuzz/*_fuzz; do \
	  n=$$(basename $$f); echo "== $$n"; mkdir -p $(FUZZ_DIR)/corpus/$$n; \
	  seeds=tests/fuzz/seeds/$${n%_fuzz}; [ -d $$seeds ] || seeds=; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ_DIR)/corpus/$$n $$seeds || exit 1; \
	done

# Micro-benchmarks (Google Benchmark); the comparisons with nginx are bench/run-*.sh.
BENCH_DIR ?= build-bench
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DUI_BENCH=ON -DUI_TESTS=OFF
	ninja -C $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do $$b; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
