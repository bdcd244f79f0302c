# `make test` and `make run` each install what is missing, configure and build first.
.PHONY: all deps build test test-asan run bench format format-check clean

BUILD_DIR := build/dev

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

run: build
	sh tools/run-agent.sh

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	sh bench/run-all.sh build/bench

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
