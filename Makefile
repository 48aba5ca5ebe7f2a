# tavik front door: make run | test | sanitize | bench | fuzz | deps | clean
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
BENCH_BUILD?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build run test sanitize bench fuzz clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-dev.sh $(BUILD)/tavik

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench:
	@bash scripts/deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCH=ON -DTAVIK_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/*_bench; do echo "== $$b"; $$b || exit 1; done
	bash bench/http_bench.sh $(BENCH_BUILD)/tavik
	bash bench/kv_bench.sh $(BENCH_BUILD)/tavik

# Fuzz targets (fuzz/*_fuzz.cpp) built with clang 16's libFuzzer; each runs
# FUZZ_SECONDS on a corpus under $(FUZZ_BUILD)/corpus/<name>, seeded from
# fuzz/corpus/<name>. Findings are written as $(FUZZ_BUILD)/<name>-crash-*.
fuzz:
	@bash scripts/deps.sh fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVIK_FUZZ=ON -DTAVIK_TESTS=OFF "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/*_fuzz; do \
	  n=$$(basename $$f _fuzz); c=$(FUZZ_BUILD)/corpus/$$n; mkdir -p $$c; \
	  if [ -d fuzz/corpus/$$n ]; then cp -n fuzz/corpus/$$n/* $$c/ 2>/dev/null || true; fi; \
	  echo "== $$n ($(FUZZ_SECONDS)s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$n- $$c || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD)
