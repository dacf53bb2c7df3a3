# The two entry points: `make run` starts the application, `make test` runs every test.
# Both install what is missing first, then build, compiling the sources in batches (VELVIO_UNITY in
# CMakeLists.txt: a build from scratch in a fraction of the time).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench tsan fuzz clean

# The Debian packages; the front end's npm modules are installed by the build, beside the compiler.
deps:
	@scripts/install-deps --system

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DVELVIO_UNITY=ON $(CMAKE_FLAGS) >/dev/null

# The front end's npm modules are a step of the build, which the build reaches only once the
# compiler has most sources under way: started first, beside it, they are in place by then.
EARLY_NPM = scripts/install-deps --frontend >/dev/null 2>&1 & npm=$$!

build: configure
	@$(EARLY_NPM); cmake --build $(BUILD_DIR) -j $(JOBS); built=$$?; wait $$npm; exit $$built

run: build
	@scripts/run-app $(BUILD_DIR)/velvio $(ARGS)

# The tests run on half as many slots again as there are processors: many of them mostly wait (on
# processes, sockets, a browser), and the fuzz test's processes, one slot for several, yield to the rest.
# The fuzz targets' objects need nothing of the program's build: they compile beside it, on half the
# jobs and at a lower priority, so that the fuzz test only links and runs them. A failure there is
# the fuzz test's to report.
test: configure
	@$(EARLY_NPM); \
	  nice -n 10 scripts/fuzz --compile-only --jobs $$(( ($(JOBS) + 1) / 2 )) --libraries $(BUILD_DIR) $(BUILD_DIR)-fuzz \
	  >/dev/null 2>&1 & fuzz=$$!; \
	  cmake --build $(BUILD_DIR) -j $(JOBS); built=$$?; wait $$fuzz $$npm; exit $$built
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $$(( $(JOBS) * 3 / 2 )) --timeout 600

bench: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DVELVIO_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@echo "benchmarks built in $(BUILD_DIR)/; see bench/README.md"

# The background jobs' tests once under ThreadSanitizer, in a build of its own (not part of `make test`).
TSAN_TESTS ?= JobRunner*:ThumbnailJob*:BackgroundJobs*:GpsBackfill*:ThumbnailCommands.Reconcile*:DuplicateScan*:DuplicateCommands*:HashJob*:HashCommands*:Regeneration*
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DVELVIO_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target velvio_tests
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/velvio_tests --gtest_filter='$(TSAN_TESTS)'

# The fuzz targets of fuzz/ (clang, libFuzzer, address and undefined-behaviour sanitizers), in a build
# folder of their own, each run for FUZZ_SECONDS; `make test` runs each on 10,000 inputs (30 s at most).
# The corpus grows across runs in $(BUILD_DIR)-fuzz/corpus/, beside the checked-in fuzz/corpus/; what
# they find is kept in $(BUILD_DIR)-fuzz/findings/.
FUZZ_SECONDS ?= 180
fuzz: build
	@scripts/fuzz --seconds $(FUZZ_SECONDS) --jobs $(JOBS) --libraries $(BUILD_DIR) $(BUILD_DIR)-fuzz

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-fuzz
