# make run   - install dependencies, build, start the program (make run ARGS="--version")
# make test  - install dependencies, build, run every test: the unit tests once, under the sanitizers
#              (SANITIZE_DIR), and the program's, window, page and constant-time tests on the plain
#              build (BUILD_DIR)
# make bench - build, then run the benchmarks (never part of make test)
# make install PREFIX=/usr/local - build, then install the program, its launcher entry and icons
# make fuzz  - build the SDK's and the crypto wrapper's libFuzzer targets with clang 16 and run each for
#              FUZZ_SECONDS (never part of make test; the tests replay the seed corpora instead)
# make tsan  - build the unit tests that start threads under ThreadSanitizer (TSAN_DIR) and run them
#              (never part of make test)
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

# Share the compile cache between checkouts: paths under the checkout are hashed relative to it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test bench build deps configure clean fuzz install tsan

deps:
	sh scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/varnhold-desktop $(ARGS)

# The plain build leaves out the unit tests (they run under the sanitizers) but still builds the
# benchmarks, so that they keep compiling.
test: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVARNHOLD_UNIT_TESTS=OFF
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DVARNHOLD_SANITIZE=ON -DVARNHOLD_UNIT_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target varnhold_unit_tests
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS) -L unit
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	./$(BUILD_DIR)/bench/varnhold_bench
	./$(BUILD_DIR)/bench/orchestrator_bench
	./$(BUILD_DIR)/bench/https_body_bench
	python3 bench/cli_bench.py $(BUILD_DIR)/varnhold-desktop

install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The executables listed in VARNHOLD_THREAD_TESTS (cmake/varnhold.cmake), and their tests (label
# "threads"). Any report fails its test; cmake/tsan.supp holds the few that are not ours. The tests
# run without address-space randomisation: g++ 12's ThreadSanitizer cannot lay out its memory on
# kernels that randomise more address bits than it knows (it stops with "unexpected memory mapping").
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DVARNHOLD_TSAN=ON -DVARNHOLD_UNIT_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target varnhold_thread_tests
	cd $(TSAN_DIR) && setarch -R ctest --output-on-failure -j $(JOBS) -L threads

# Each fuzzer starts from a scratch copy of its seed corpus, so new inputs do not land in the tree,
# and is given its dictionary (fuzz/NAME.dict beside the corpus) when it has one.
fuzz: deps
	sh scripts/install-fuzz-deps
	CC=clang-16 CXX=clang++-16 cmake -S sdk/fuzz -B $(FUZZ_DIR) -G Ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR)-crypto -G Ninja -DVARNHOLD_FUZZ=ON \
	  -DVARNHOLD_UNIT_TESTS=OFF -DVARNHOLD_BUILD_BENCHMARKS=OFF
	cmake --build $(FUZZ_DIR)-crypto -j $(JOBS) --target wrap_parsers_fuzzer
	cp $(FUZZ_DIR)-crypto/crypto/wrap/wrap_parsers_fuzzer $(FUZZ_DIR)/
	for f in json:sdk/qel-wrenfold-json date_time:sdk/qel-wrenfold-types xml:sdk/qel-wrenfold-xml \
	         profile_file:sdk/qel-runtime sso_json:sdk/qel-sdk-ssooidc wrap_parsers:crypto/wrap; do \
	  name=$${f%%:*}; dir=$${f#*:}; \
	  dict=; if [ -f $$dir/fuzz/$$name.dict ]; then dict=-dict=$$dir/fuzz/$$name.dict; fi; \
	  rm -rf $(FUZZ_DIR)/corpus-$$name && mkdir -p $(FUZZ_DIR)/corpus-$$name && \
	  cp $$dir/fuzz/corpus/* $(FUZZ_DIR)/corpus-$$name/ && \
	  ./$(FUZZ_DIR)/$${name}_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 $$dict \
	    -artifact_prefix=$(FUZZ_DIR)/$$name- $(FUZZ_DIR)/corpus-$$name || exit 1; \
	done

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(FUZZ_DIR)-crypto
