# Front door: `make demo` and `make test` set up a fresh machine themselves.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
GENERATOR  := -G Ninja
PACKAGES   := cmake ninja-build g++ make binutils openssl zlib1g-dev libdeflate-dev libssl-dev \
              libgtest-dev clang-format clang-tidy clang
# Only `make bench` needs these: the peer it compares against.
BENCH_PACKAGES := makeself
# Every C and C++ file of ours, for the format check.
SOURCES     = $(shell git ls-files '*.c' '*.cpp' '*.h')
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build sanitize test demo bench clean format format-check lint

all: build

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update && $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOT_WERROR=ON
	cmake --build $(BUILD)

sanitize: deps
	cmake -S . -B $(SAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZOT_SANITIZE=ON \
	  -DZOT_WERROR=ON
	cmake --build $(SAN_BUILD)

# The house style (.clang-format): `make format` applies it.
format-check: deps
	clang-format --dry-run --Werror $(SOURCES)

format: deps
	clang-format -i $(SOURCES)

# The house rules (.clang-tidy) on the launcher's sources, compiled by clang.
lint: deps
	cmake -S . -B build-lint $(GENERATOR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	clang-tidy --quiet -p build-lint $(shell git ls-files 'source/*.cpp' | grep -v '^source/aes/')

test: format-check lint build sanitize
	cd $(BUILD) && ctest --output-on-failure -j2
	cd $(SAN_BUILD) && ctest --output-on-failure -j2

bench: deps
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZOT_BENCH=ON
	cmake --build build-bench --target zot_bench
	./build-bench/zot_bench

demo: build
	@echo "make demo: there is no build tool (build/zotpack) yet, so there is nothing to show." >&2
	@exit 1

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench build-lint
