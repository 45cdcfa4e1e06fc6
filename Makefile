# Thin wrapper over the CMake presets; see README.md.
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(JOBS)

.PHONY: deps build build-debug run test test-unit-sanitized bench format clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

run: build
	./build/yolvanex serve --db-dir ./dev-db

test: build build-debug
	ctest --preset default -j $(CTEST_JOBS)
	ctest --preset debug -j $(CTEST_JOBS)

bench: build
	./bench/run.sh

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-debug
