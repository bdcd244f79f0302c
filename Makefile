# `make test` and `make run` each install what is missing, configure and build first.
.PHONY: all deps build test test-asan fuzz stress run bench package format format-check clean

BUILD_DIR := build/dev
NPROC := $(shell nproc)

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

test: build
	ctest --preset dev

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# Every libFuzzer target (tests/fuzz) for FUZZ_SECONDS (60) each under ASan and UBSan, after replaying the
# seeds and regression inputs in tests/fuzz/corpus/; stops at the first failure.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzz_targets
	sh tests/fuzz/run.sh build/fuzz

# Runs the unit, integration and GUI tests three times over, as many at once as there are processors, then
# the sanitizer build once and the fuzz targets; stops at the first failure. A test that fails here only now and then fails CI
# now and then too: run this before a change is submitted.
stress: build
	ctest --preset dev --label-regex '^(unit|integration|gui)$$' --repeat until-fail:3 -j $(NPROC)
	$(MAKE) test-asan
	$(MAKE) fuzz

run: build
	sh tools/run-agent.sh

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	sh bench/run-all.sh build/bench

# The Debian package, build/package/<name>_<version>_<arch>.deb, from a Release build of its own.
package: deps
	cmake --preset package
	cmake --build --preset package
	cpack --preset package

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
