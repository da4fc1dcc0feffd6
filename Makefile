# Entry points: `make test` (install, build, run every test) and `make demo`.
BUILD ?= build
BUILD_SANITIZE ?= build-sanitize
BUILD_PACKAGE ?= build-package
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
# Ninja starts a library's compiles before the libraries it links are done; Make does not.
# The generator of a build directory is fixed when it is first configured.
GENERATOR ?= Ninja
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")

.PHONY: deps build test build-sanitize test-sanitize demo package test-package clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j$(JOBS)

# The package test builds a release tree of its own and is run by `make test-package`.
test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -LE package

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

# A Debian package in $(BUILD_PACKAGE)/package/: the programs built for /usr, without tests.
package: deps
	bash scripts/build-package.sh $(BUILD_PACKAGE) $(JOBS)

# Builds the package, unpacks it and checks it with the validators and lintian.
test-package: deps
	bash tests/package/package_test.sh $(BUILD_PACKAGE) $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD_SANITIZE) $(BUILD_PACKAGE) demo
