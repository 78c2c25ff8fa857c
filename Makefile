# make run   - install dependencies, build, start the program (make run ARGS="--version")
# make test  - install dependencies, build, run every test
# make bench - build, then run the benchmarks (never part of make test)
BUILD_DIR ?= build
ARGS ?=
JOBS ?= $(shell nproc)

# Share the compile cache between checkouts: paths under the checkout are hashed relative to it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test bench build deps configure clean

deps:
	sh scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/varnhold-desktop $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	./$(BUILD_DIR)/bench/varnhold_bench
	./$(BUILD_DIR)/bench/bn_mod_exp_bench

clean:
	rm -rf $(BUILD_DIR)
