# Entry points for a fresh Debian machine: `make demo`, `make test`,
# `make launcher INSTALLER=path/to/setup.exe [OUTPUT=path/to/launcher.exe]`.

BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo launcher clean

all: build

deps:
	@sh scripts/ensure-packages.sh

configure: deps
	@cmake --preset default > $(BUILD_DIR).configure.log 2>&1 || { cat $(BUILD_DIR).configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD_DIR)

launcher: deps
	@sh scripts/make-launcher.sh "$(INSTALLER)" "$(OUTPUT)"

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log
