# Front door: `make demo` and `make test` set up a fresh machine themselves.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
GENERATOR  := -G Ninja
PACKAGES   := cmake ninja-build g++ make binutils openssl zlib1g-dev libssl-dev libgtest-dev \
              libbenchmark-dev
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build sanitize test demo bench clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update && $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

sanitize: deps
	cmake -S . -B $(SAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZOT_SANITIZE=ON
	cmake --build $(SAN_BUILD)

test: build sanitize
	cd $(BUILD) && ctest --output-on-failure -j2
	cd $(SAN_BUILD) && ctest --output-on-failure -j2

bench: deps
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZOT_BENCH=ON
	cmake --build build-bench --target zot_bench
	./build-bench/zot_bench

# Freezes examples/hello into build/demo/dist/hello and runs it from another
# directory; any failing step fails the target.
demo: build
	rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo/elsewhere
	cd $(BUILD)/demo && ../zotpack $(CURDIR)/examples/hello/hello.py
	cd $(BUILD)/demo/elsewhere && ../dist/hello Alice Bob

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench
