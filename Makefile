# Thin wrapper over CMake. `make demo` and `make test` work on a fresh
# Debian 12 machine: both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES   := g++ make cmake pkg-config python3 libcurl4-openssl-dev nlohmann-json3-dev \
              libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

MAKEFLAGS  += --no-print-directory

.PHONY: all deps build test demo run bench sanitize windows-check clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing || \
	  { $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; }; \
	fi

$(BUILD)/CMakeCache.txt: CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/demo-site $(BUILD)/tessarock-worker

run: build
	$(BUILD)/tessarock-worker

# The JSON micro-benchmarks, then the worker beside its limits, each measured
# in the same run (bench/README.md): writes bench/results/*.csv and the chart.
# The system's own interpreter, not whatever wrapper PATH finds first.
BENCH_PYTHON ?= /usr/bin/python3
bench: deps
	@dpkg-query -W -f='$${Status}\n' gnuplot-nox 2>/dev/null | grep -q '^install ok installed' || \
	  { $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox || \
	  { $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox; }; }
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTESSAROCK_BENCH=ON -DTESSAROCK_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS) --target benchmarks bench-driver
	$(BUILD)-bench/benchmarks
	PYTHON=$(BENCH_PYTHON) $(BUILD)-bench/bench-driver $(BUILD)-bench/tessarock-worker bench/results
	$(BENCH_PYTHON) bench/qiskit_circuit.py . > bench/results/qiskit_circuit.csv
	gnuplot -e "results='bench/results'" bench/script_scaling.gp

sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTESSAROCK_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf $(ASAN_BUILD)/sanitizer-logs && mkdir -p $(ASAN_BUILD)/sanitizer-logs
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer-logs/asan \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer-logs/ubsan \
	  ctest --output-on-failure -j $(JOBS)
	@if [ -n "$$(ls -A $(ASAN_BUILD)/sanitizer-logs)" ]; then \
	  cat $(ASAN_BUILD)/sanitizer-logs/*; echo "Sanitizer reports found"; exit 1; fi

# Compiles every source for Windows (MinGW-w64, syntax and warnings only):
# the Windows implementations cannot run here, but they must keep building.
WIN_CXX := x86_64-w64-mingw32-g++-posix
windows-check: deps build
	@command -v $(WIN_CXX) >/dev/null || { $(SUDO) env DEBIAN_FRONTEND=noninteractive \
	  apt-get install -y -q g++-mingw-w64-x86-64-posix || { $(SUDO) apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q g++-mingw-w64-x86-64-posix; }; }
	@rm -rf $(BUILD)/wininc && mkdir -p $(BUILD)/wininc && \
	  ln -s /usr/include/nlohmann $(BUILD)/wininc/nlohmann && \
	  ln -s /usr/include/$$(gcc -dumpmachine)/curl $(BUILD)/wininc/curl
	@set -e; for f in $$(ls src/*.cpp src/*/*.cpp | grep -v '_posix\.cpp$$'); do \
	  echo "  windows $$f"; \
	  $(WIN_CXX) -std=c++23 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DNOMINMAX \
	    -DWIN32_LEAN_AND_MEAN -Isrc -I$(BUILD)/generated -I$(BUILD)/wininc $$f; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-bench
