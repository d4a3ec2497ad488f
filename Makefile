# The two commands a fresh machine needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test bench deps build clean

deps:
	@scripts/install-deps
	@scripts/fetch-third-party

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/brisel

test: build
	scripts/run-tests $(BUILD)

bench: deps
	cmake -S . -B $(BUILD) -G Ninja -DBRISEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
