# Front door: `make demo` and `make test` set up a fresh machine themselves.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
GENERATOR  := -G Ninja
PACKAGES   := cmake ninja-build g++ make binutils openssl zlib1g-dev libdeflate-dev libssl-dev \
              libgtest-dev clang-format clang-tidy clang python3-flake8
# Only `make bench` needs these: the peer it compares against.
BENCH_PACKAGES := makeself
# Every C and C++ file of ours, for the format check.
SOURCES     = $(shell git ls-files '*.c' '*.cpp' '*.h')
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Where `make install` puts bin/zotpack and lib/zot/.
PREFIX     ?= /usr/local
# Debian's flake8 (python3-flake8), with the repository's .flake8.
FLAKE8     ?= /usr/bin/python3 -m flake8

.PHONY: all deps configure build tool install sanitize test demo bench clean format format-check \
        lint fuzz fuzz-build conformance realworld

# Seconds each fuzz target runs: `make fuzz FUZZ_TIME=600`; `make test`
# gives each 30.
FUZZ_TIME ?= 300
FUZZERS    = package entryname

all: build

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update && $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOT_WERROR=ON

build: configure
	cmake --build $(BUILD)

# build/zotpack and what it needs, and nothing else (no test).
tool: configure
	cmake --build $(BUILD) --target zot_tool

# PREFIX/bin/zotpack, and the launcher, its modules and the tool's package
# in PREFIX/lib/zot: the installed command works from any directory.
install: tool
	cmake --install $(BUILD) --prefix $(PREFIX)

sanitize: deps
	cmake -S . -B $(SAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZOT_SANITIZE=ON \
	  -DZOT_WERROR=ON
	cmake --build $(SAN_BUILD)

# The house style (.clang-format): `make format` applies it.
format-check: deps
	clang-format --dry-run --Werror $(SOURCES)

format: deps
	clang-format -i $(SOURCES)

# The house rules (.clang-tidy) on the launcher's sources, compiled by clang,
# two files' checks at a time (each clang-tidy process is single-threaded).
# Findings print with their source lines; -fno-caret-diagnostics only stops
# the compiler's count of what the header filter hides in system headers
# ("N warnings generated."), which clang prints only when carets are on.
# Then flake8 (.flake8) on the Python code: the build tool and its tests.
lint: deps
	cmake -S . -B build-lint $(GENERATOR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	git ls-files 'source/*.cpp' | grep -v '^source/aes/' | \
	  xargs -P2 -n3 clang-tidy --quiet --extra-arg=-fno-caret-diagnostics -p build-lint
	$(FLAKE8) tools/zotpack tests/*.py tests/conformance tests/realworld

# The fuzz targets: each replays its regressions (fuzz/regressions/NAME,
# every crash ever found), then runs FUZZ_TIME seconds from the seeds the
# test builder writes plus what earlier runs found (build-fuzz/corpus).
# The timed runs go two at a time (libFuzzer runs on one core), each into
# build-fuzz/NAME.log, whose end is printed; a run that fails (a crash
# found) fails the target.
fuzz-build: deps
	cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DZOT_FUZZ=ON >/dev/null
	cmake --build build-fuzz --target package_fuzzer entryname_fuzzer make_seeds

fuzz: fuzz-build
	./build-fuzz/make_seeds build-fuzz/seeds
	@set -e; for f in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$f; \
	  echo "== $$f: regressions"; \
	  ./build-fuzz/$${f}_fuzzer -runs=0 fuzz/regressions/$$f; \
	done
	@printf '%s\n' $(FUZZERS) | xargs -P2 -n1 sh -c \
	  './build-fuzz/$${0}_fuzzer -max_total_time=$(FUZZ_TIME) -max_len=4096 -print_final_stats=1 \
	     -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$0 build-fuzz/seeds/$$0 \
	     >build-fuzz/$$0.log 2>&1; echo $$? >build-fuzz/$$0.status'; \
	status=0; for f in $(FUZZERS); do \
	  echo "== $$f: $(FUZZ_TIME) s"; tail -12 build-fuzz/$$f.log; \
	  [ "$$(cat build-fuzz/$$f.status)" = 0 ] || { echo "== $$f failed"; status=1; }; \
	done; exit $$status

# The groups labelled realworld (Debian's large packages) run in `make
# realworld`; the fast rows of the real programs run here, with the Debian
# packages they use.
test: format-check lint build sanitize
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="python3.11 libpython3.11 \
	  $$($(REALWORLD_RUNNER) --debs --fast)"
	cd $(BUILD) && ctest --output-on-failure -j2 -LE realworld
	cd $(SAN_BUILD) && ctest --output-on-failure -j2 -LE realworld
	$(MAKE) --no-print-directory fuzz FUZZ_TIME=30

# zot_bench and what its rows run (its 3.12 rows freeze with
# build-bench/py3/_zotinit.so: the target depends on zot_tool).
bench: deps
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZOT_BENCH=ON
	cmake --build build-bench --target zot_bench
	./build-bench/zot_bench

# The interpreter's regression suite, frozen and plain, compared module by
# module (tests/conformance/run.py); never part of `make test`. One run,
# one table and its totals, per interpreter. By default a sample of a
# dozen modules (run.py --sample) for the build's Python 2.7 and every
# installed 3.x the tool freezes for (ZOT_PYTHON3_EXES). CONFORMANCE_PYTHON
# names one interpreter, whose whole suite runs:
# `make conformance CONFORMANCE_PYTHON=$(pyenv prefix 3.12.1)/bin/python3.12`.
# Arguments go through CONFORMANCE_ARGS: `make conformance CONFORMANCE_ARGS=test_os`.
# Fails when a run fails; every run is made.
conformance: tool
	@cache=$(BUILD)/CMakeCache.txt; \
	py2=$$(sed -n 's/^ZOT_PYTHON_PREFIX:PATH=//p' $$cache)/bin/python2.7; \
	pythons="$(CONFORMANCE_PYTHON)"; sample=; \
	if [ -z "$$pythons" ]; then \
	  pythons="$$py2 $$(sed -n 's/^ZOT_PYTHON3_EXES:INTERNAL=//p' $$cache | tr : ' ')"; \
	  sample=--sample; \
	fi; \
	status=0; \
	for python in $$pythons; do \
	  echo "== $$python"; \
	  "$$py2" tests/conformance/run.py --zotpack $(BUILD)/zotpack \
	    --python "$$python" $$sample $(CONFORMANCE_ARGS) || status=1; \
	done; \
	exit $$status

# Real programs over Debian's Python packages (tests/realworld/: one
# directory per program, the table rows.py, the runner run.py), each frozen
# with no option for Debian's python3.11 and run with every Python
# installation hidden, compared with its run under the plain interpreter;
# never part of `make test` (which runs the rows marked fast). Runs the
# build tool's test groups over Debian's large packages (ctest label
# realworld) first. Installs
# the Debian packages the rows use first, as `make deps` does. Prints one
# table and its totals; fails when a row that ran neither passes nor
# passes with its named options. Arguments go through REALWORLD_ARGS:
# `make realworld REALWORLD_ARGS='--logs /tmp/logs numpy_stats flake8'`.
REALWORLD_PYTHON ?= /usr/bin/python3.11
# The runner, under the build's python2.7 (as the tool runs).
REALWORLD_RUNNER = "$$(sed -n 's/^ZOT_PYTHON_PREFIX:PATH=//p' $(BUILD)/CMakeCache.txt)/bin/python2.7" \
	  tests/realworld/run.py
realworld: tool
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="python3.11 libpython3.11 \
	  $$($(REALWORLD_RUNNER) --debs)"
	cmake --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j2 -L realworld
	$(REALWORLD_RUNNER) --zotpack $(BUILD)/zotpack --python $(REALWORLD_PYTHON) \
	  --cache $(CURDIR)/$(BUILD)/realworld-cache $(REALWORLD_ARGS)

# Freezes examples/hello into build/demo/dist/hello and runs it from another
# directory, then the same for examples/hello3 frozen for Python 3.12 (the
# interpreter the build found for the Python 3 tests) as
# build/demo/dist/hello3; any failing step fails the target. It builds the
# tool alone, no test.
demo: tool
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo/elsewhere
	cd $(BUILD)/demo && ../zotpack $(CURDIR)/examples/hello/hello.py
	cd $(BUILD)/demo/elsewhere && ../dist/hello Alice Bob
	@python3=$$(sed -n 's/^ZOT_PYTHON3_EXE:FILEPATH=//p' $(BUILD)/CMakeCache.txt); \
	if [ -z "$$python3" ]; then echo "demo: no Python 3.12 found, its example skipped"; exit 0; fi; \
	set -x; cd $(BUILD)/demo && ../zotpack --python "$$python3" -o dist/hello3 \
	  $(CURDIR)/examples/hello3/hello.py && cd elsewhere && ../dist/hello3 Alice Bob

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench build-lint build-fuzz
