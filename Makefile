# Thin wrapper over CMake. `make demo` and `make test` work on a fresh
# Debian 12 machine: both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES   := g++ make cmake pkg-config python3 libcurl4-openssl-dev nlohmann-json3-dev \
              libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

MAKEFLAGS  += --no-print-directory

.PHONY: all deps build test demo run bench outage crash sanitize windows-check windows-deps windows windows-test clean
.PHONY: install windows-package
.PHONY: fuzz fuzz-smoke fuzz-build lint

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

# Only what the demo runs: the worker and the demo site, not the tests.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tessarock-worker demo-site
	$(BUILD)/demo-site $(BUILD)/tessarock-worker

run: build
	$(BUILD)/tessarock-worker

# The program, the systemd user unit (share/systemd/user) and the example
# settings file (share/doc/tessarock-worker) under DESTDIR/PREFIX. Without
# write access to PREFIX: sudo make install, or PREFIX=$$HOME/.local.
PREFIX ?= /usr/local
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tessarock-worker env_example_file
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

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

# A crowd of workers through a scripted site outage, once with the lease
# back-off and once built without it (bench/README.md, "A site outage"):
# writes bench/results/outage.csv, outage_summary.csv and outage.png. The
# phases (seconds healthy, refused, 503, healthy again, stalled, healthy
# after the stall) are shortened only for a quick trial; the figures in
# bench/README.md come from the defaults.
OUTAGE_WORKERS     ?= 300
OUTAGE_PHASES      ?= 30,60,20,60,2,60
OUTAGE_RETRY_AFTER ?= 20
OUTAGE_OUT         ?= bench/results
outage: deps
	@dpkg-query -W -f='$${Status}\n' gnuplot-nox 2>/dev/null | grep -q '^install ok installed' || \
	  { $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox || \
	  { $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox; }; }
	cmake -S . -B $(BUILD)-outage -DCMAKE_BUILD_TYPE=Release -DTESSAROCK_TESTS=OFF -DTESSAROCK_NO_BACKOFF=OFF
	cmake --build $(BUILD)-outage -j $(JOBS) --target tessarock-worker outage-driver outage-stand-in
	cmake -S . -B $(BUILD)-outage-nobackoff -DCMAKE_BUILD_TYPE=Release -DTESSAROCK_TESTS=OFF -DTESSAROCK_NO_BACKOFF=ON
	cmake --build $(BUILD)-outage-nobackoff -j $(JOBS) --target tessarock-worker
	$(BUILD)-outage/outage-driver --workers $(OUTAGE_WORKERS) --phases $(OUTAGE_PHASES) \
	  --retry-after $(OUTAGE_RETRY_AFTER) $(BUILD)-outage/outage-stand-in $(OUTAGE_OUT) \
	  backoff=$(BUILD)-outage/tessarock-worker no_backoff=$(BUILD)-outage-nobackoff/tessarock-worker
	gnuplot -e "results='$(OUTAGE_OUT)'" bench/outage.gp

# The crash-safety run of the outbox (bench/README.md, "Crash safety"): the
# worker with short report gaps killed with SIGKILL at CRASH_TRIALS seeded
# random moments while it keeps and re-sends reports, restarted each time on
# one state folder; fails unless every kept report reached the site once,
# none twice, and nothing is damaged or left behind. A few minutes.
CRASH_TRIALS ?= 250
CRASH_SEED   ?= 20261215
CRASH_CSV    ?= $(BUILD)/crash.csv
.PHONY: crash
crash: build
	cmake --build $(BUILD) -j $(JOBS) --target crash-driver tessarock-worker-short-deadlines
	$(BUILD)/crash-driver $(BUILD)/tessarock-worker-short-deadlines $(CRASH_TRIALS) $(CRASH_SEED) \
	  $(CRASH_CSV)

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

# The long run: the built worker against fake peers for SOAK_TASKS mixed
# tasks; checks that nothing is lost or leaked, and writes its figures to
# SOAK_CSV, in the build directory so that a run (CI's included) leaves the
# tree clean. `make soak SOAK_CSV=bench/results/soak.csv` refreshes the
# recorded figures.
SOAK_TASKS ?= 10000
SOAK_CSV   ?= $(BUILD)/soak.csv
.PHONY: soak
soak: build
	cmake --build $(BUILD) -j $(JOBS) --target soak
	$(BUILD)/soak $(BUILD)/tessarock-worker $(SOAK_TASKS) tests/fakes/fake_python.sh \
	  $(SOAK_CSV)

# Windows: the same tree cross-built with MinGW-w64 into a static .exe, and
# its tests run under wine. libcurl (Schannel, zlib, HTTP/2 through nghttp2)
# is built once from Debian's source packages into a cache outside the clone.
WIN_BUILD    ?= build-windows
WIN_CURL     := 7.88.1
WIN_NGHTTP2  := 1.52.0
WIN_DEPS     ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/tessarock-windows-deps/curl-$(WIN_CURL)_nghttp2-$(WIN_NGHTTP2)-r1
WIN_PACKAGES := cmake dpkg-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev \
                binutils-mingw-w64-x86-64 wine wine64 nlohmann-json3-dev libcpp-httplib-dev libgtest-dev
# What a static worker may import: DLLs that every Windows has.
WIN_SYSTEM_DLLS := kernel32 msvcrt ws2_32 crypt32 advapi32 bcrypt winmm secur32 user32 ntdll
WIN_PREFIX   := $(CURDIR)/$(WIN_BUILD)/wine
WINESERVER   := $(shell [ -x /usr/lib/wine/wineserver ] && echo /usr/lib/wine/wineserver || echo wineserver)

windows-deps:
	@$(MAKE) deps PACKAGES="$(WIN_PACKAGES)"
	JOBS=$(JOBS) tools/windows/build-deps.sh $(WIN_DEPS) $(WIN_CURL) $(WIN_NGHTTP2)

$(WIN_BUILD)/CMakeCache.txt: CMakeLists.txt cmake/windows.cmake cmake/mingw-w64.cmake
	cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_PREFIX_PATH=$(WIN_DEPS) -DCMAKE_FIND_ROOT_PATH=$(WIN_DEPS) \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/tools/windows/wine-run;$(WIN_PREFIX)"

define WIN_CHECK_DLLS
	@dlls=$$(x86_64-w64-mingw32-objdump -p $(WIN_BUILD)/tessarock-worker.exe | \
	  sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'); \
	echo "tessarock-worker.exe imports:" $$dlls; \
	for d in $$dlls; do case " $(WIN_SYSTEM_DLLS) " in *" $${d%.dll} "*) ;; \
	  *) echo "not a system DLL: $$d"; exit 1;; esac; done
endef

windows: windows-deps $(WIN_BUILD)/CMakeCache.txt
	cmake --build $(WIN_BUILD) -j $(JOBS)
	$(WIN_CHECK_DLLS)

# The Windows package: the static exe, the commented example settings file
# and README.txt (both with Windows line ends) in one folder, zipped, with
# its SHA-256 sum beside the zip; then unpacked and run under wine against a
# local site (tools/windows/package-test.sh).
WIN_ZIP := $(WIN_BUILD)/tessarock-worker-windows-x64.zip
windows-package: windows-deps $(WIN_BUILD)/CMakeCache.txt $(BUILD)/CMakeCache.txt
	cmake --build $(WIN_BUILD) -j $(JOBS) --target tessarock-worker
	$(WIN_CHECK_DLLS)
	cmake --build $(BUILD) -j $(JOBS) --target env_example_file
	rm -rf $(WIN_BUILD)/package $(WIN_ZIP) $(WIN_ZIP).sha256
	mkdir -p $(WIN_BUILD)/package/tessarock-worker
	cp $(WIN_BUILD)/tessarock-worker.exe $(WIN_BUILD)/package/tessarock-worker/
	sed 's/$$/\r/' $(BUILD)/tessarock-worker.env.example \
	  > $(WIN_BUILD)/package/tessarock-worker/tessarock-worker.env.example
	sed 's/$$/\r/' tools/windows/README.txt > $(WIN_BUILD)/package/tessarock-worker/README.txt
	cd $(WIN_BUILD)/package && python3 -m zipfile -c ../$(notdir $(WIN_ZIP)) tessarock-worker
	cd $(WIN_BUILD) && sha256sum $(notdir $(WIN_ZIP)) > $(notdir $(WIN_ZIP)).sha256
	WINESERVER=$(WINESERVER) tools/windows/package-test.sh $(CURDIR)/$(WIN_ZIP) $(CURDIR)/$(WIN_BUILD)/wine-package
	@echo "$(WIN_ZIP): $$(cut -d' ' -f1 $(WIN_ZIP).sha256)"

# A fresh wine prefix each time, its server kept up for the run and ended
# after it, whatever happens (only this prefix's). Headless, wine makes
# windows only with its null display driver (the worker has a hidden one).
windows-test: windows
	rm -rf $(WIN_PREFIX) && mkdir -p $(WIN_PREFIX)
	export WINEPREFIX=$(WIN_PREFIX); $(WINESERVER) -p >/dev/null 2>&1 && trap '$(WINESERVER) -k >/dev/null 2>&1' EXIT && \
	  tools/windows/wine-run $(WIN_PREFIX) wineboot --init && \
	  tools/windows/wine-run $(WIN_PREFIX) reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null && \
	  cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Fuzzing with clang's libFuzzer under AddressSanitizer and UBSan: every
# target runs FUZZ_SECONDS seconds from its seeds in fuzz/corpus/<target>/
# (new finds go to $(FUZZ_BUILD)/corpus/, crashing inputs to
# $(FUZZ_BUILD)/crashes/). `make fuzz-smoke` is the short run of CI.
FUZZ_BUILD     ?= build-fuzz
FUZZ_SECONDS   ?= 60
FUZZ_TARGETS   := json_fuzz lease_reply_fuzz settings_fuzz generation_fuzz
FUZZ_PACKAGES  := clang-14 libclang-rt-14-dev
fuzz-build: deps
	@$(MAKE) deps PACKAGES="$(FUZZ_PACKAGES)"
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTESSAROCK_FUZZ=ON -DTESSAROCK_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/crashes/$$t; \
	  case $$t in settings_fuzz) dict= ;; *) dict=-dict=fuzz/json.dict ;; esac; \
	  echo "== $$t, $(FUZZ_SECONDS) s"; \
	  UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_BUILD)/fuzz/$$t $$dict -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=30 -artifact_prefix=$(FUZZ_BUILD)/crashes/$$t/ \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD)/$$t.log || { \
	    tail -n 60 $(FUZZ_BUILD)/$$t.log; \
	    echo "$$t failed; the input is in $(FUZZ_BUILD)/crashes/$$t/." \
	      "Mend the fault and add the input to fuzz/corpus/$$t/."; exit 1; }; \
	  tail -n 1 $(FUZZ_BUILD)/$$t.log; \
	done

fuzz-smoke:
	@$(MAKE) fuzz FUZZ_SECONDS=15

# Static analysis: clang-tidy (.clang-tidy) over src/ and tools/, with the
# compile commands of a clang configuration, then cppcheck over src/.
LINT_BUILD     ?= build-lint
LINT_PACKAGES  := clang-14 clang-tidy-14 cppcheck
lint: deps
	@$(MAKE) deps PACKAGES="$(LINT_PACKAGES)"
	cmake -S . -B $(LINT_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
	  -DTESSAROCK_TESTS=OFF >/dev/null
	cmake --build $(LINT_BUILD) --target generated_headers
	@echo "clang-tidy over src/ and tools/"
	@run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p $(LINT_BUILD) -j $(JOBS) -quiet \
	  '$(CURDIR)/(src|tools)/' >$(LINT_BUILD)/clang-tidy.log 2>&1 || { \
	  grep -v -e '^clang-tidy-14 ' -e ' warnings generated\.' $(LINT_BUILD)/clang-tidy.log; \
	  echo "clang-tidy found problems"; exit 1; }
	cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability --inline-suppr \
	  --std=c++20 --language=c++ -j $(JOBS) -Isrc -Itests -I$(LINT_BUILD)/generated src tools

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-bench $(BUILD)-outage $(BUILD)-outage-nobackoff $(WIN_BUILD) $(FUZZ_BUILD) $(LINT_BUILD)
