# The two commands a fresh machine needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-sanitized bench deps build programs clean

deps:
	@scripts/install-deps
	@scripts/fetch-third-party

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# Everything, the test programs and the bench programs included (the benches are built, not run).
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target all benches

# Only what runs: brisel (with its speaker-model trial), brisel-mcp, vendrel and the pages.
programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target programs

run: programs
	$(BUILD)/bin/brisel

# make test's sanitized stage (make test-sanitized of TEST_SANITIZED_PROGRAMS, leaks looked for):
# off: its build, after changes the compiler cache has not seen built that way, alone takes 15 to
# 30 minutes on 2 cores, which CI's time cannot fit beside the rest; `make test TEST_SANITIZED=1`
# switches it on, or run `make test-sanitized` (HACKING.md gives what each part costs).
TEST_SANITIZED ?= 0
TEST_SANITIZED_PROGRAMS ?= core_tests core_integration_tests app_tests app_integration_tests

test: build
	scripts/run-tests $(BUILD)
ifeq ($(TEST_SANITIZED),1)
	SANITIZED_LEAKS=1 $(MAKE) test-sanitized SANITIZED_PROGRAMS="$(TEST_SANITIZED_PROGRAMS)"
endif

# The core's and the integration programs under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of their own (scripts/run-sanitized-tests runs each whole; the audio and GUI
# programs, named in SANITIZED_PROGRAMS, in their surroundings).
SANITIZED_BUILD ?= build-sanitized
SANITIZED_PROGRAMS ?= core_tests core_integration_tests app_tests app_integration_tests
test-sanitized: deps
	cmake -S . -B $(SANITIZED_BUILD) -G Ninja -DBRISEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZED_BUILD) -j $(JOBS) --target $(SANITIZED_PROGRAMS)
	scripts/run-sanitized-tests $(SANITIZED_BUILD) $(SANITIZED_PROGRAMS)

bench: deps
	cmake -S . -B $(BUILD) -G Ninja -DBRISEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
