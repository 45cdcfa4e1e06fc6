# Thin wrapper over the CMake presets; see README.md.
JOBS ?= $(shell nproc)
# Most tests wait (on time limits, servers, their children) more than they
# compute, so CTest runs twice as many at once as there are jobs; a browser
# test counts for two.
CTEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))

# Every stage is timed; `make test` prints the times, each test label's and
# the slowest tests at its end (scripts/stage-report).
STAGE := ./scripts/stage
STAGE_LOG := $(CURDIR)/build/stage-times.tsv

.PHONY: deps build build-debug run test test-stages bench format clean
# The stages share the front end's build and run one after the other.
.NOTPARALLEL:

deps:
	@$(STAGE) "dependencies" ./scripts/install-deps.sh

build: deps
	@$(STAGE) "configure, optimised tree" cmake --preset default >/dev/null
	@$(STAGE) "web build" cmake --build --preset default --target yol_web -j $(JOBS)
	@$(STAGE) "build, optimised tree" cmake --build --preset default -j $(JOBS)

# The sanitizer tree builds only the unit tests and what they link.
build-debug: deps
	@$(STAGE) "configure, sanitizer tree" cmake --preset debug >/dev/null
	@$(STAGE) "build, sanitizer tree" cmake --build --preset debug -j $(JOBS)

run: build
	./build/yolvanex serve --db-dir ./dev-db

test:
	@mkdir -p build && rm -f $(STAGE_LOG) $(STAGE_LOG).tests
	@status=0; YOL_STAGE_LOG=$(STAGE_LOG) $(MAKE) --no-print-directory test-stages || status=$$?; \
	  ./scripts/stage-report $(STAGE_LOG); exit $$status

test-stages: build build-debug
	@$(STAGE) "tests, optimised tree" ./scripts/run-tests default build $(CTEST_JOBS)
	@$(STAGE) "tests, sanitizer tree" ./scripts/run-tests debug build-debug $(CTEST_JOBS)

bench: build
	./bench/run.sh
	./bench/files.sh
	./bench/reconcile.sh
	./bench/watchdog_dashboard.sh
	./bench/databases.sh
	./bench/storage.sh
	./bench/mail_reader.sh

# Every fuzz harness for FUZZ_SECONDS (default 60), two at a time; faults
# land in build-fuzz/crashes/.
.PHONY: fuzz
fuzz: deps
	FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) ./scripts/fuzz.sh

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-debug
