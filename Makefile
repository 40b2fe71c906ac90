# Set up, build and run Norvane, or its tests.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test sanitize tsan bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the client: the Norvane window under the desktop (or Xvfb when there is none).
run: build
	bash scripts/run.sh $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Leak detection on; the suppressions name leaks inside Debian's libraries.
# The fast unwinder, except in the Qt programs (app/common/qt_leak_check.h):
# the full one on every allocation makes handshakes many times slower, and
# the engine tests' own time limits then fail for that alone.
sanitize: export ASAN_OPTIONS = detect_leaks=1
sanitize: export LSAN_OPTIONS = suppressions=$(CURDIR)/cmake/lsan.supp
sanitize:
	$(MAKE) test PRESET=sanitize

tsan:
	$(MAKE) test PRESET=tsan

bench: build
	bash scripts/bench.sh $(BUILD_DIR)

clean:
	rm -rf build
