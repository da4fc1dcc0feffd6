# Entry points: `make test` (install, build, run every test) and `make demo`.
BUILD ?= build
BUILD_SANITIZE ?= build-sanitize
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
# Ninja starts a library's compiles before the libraries it links are done; Make does not.
# The generator of a build directory is fixed when it is first configured.
GENERATOR ?= Ninja
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")

.PHONY: deps build test build-sanitize test-sanitize demo clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, unoptimised with
# line tables only: a report still names file and line, and -g made a fifth of the compile time.
build-sanitize: deps
	cmake -S . -B $(BUILD_SANITIZE) $(call generator,$(BUILD_SANITIZE)) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVARNHOLT_SANITIZE=ON
	cmake --build $(BUILD_SANITIZE) -j$(JOBS) --target varnholt_unit_tests

test-sanitize: build-sanitize
	cd $(BUILD_SANITIZE) && ctest --output-on-failure -j$(JOBS) -L unit

demo: build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_SANITIZE) demo
