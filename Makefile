# Entry points for a fresh Debian machine: `make demo`, `make test`,
# `make launcher INSTALLER=path/to/setup.exe [OUTPUT=path/to/launcher.exe]`
# with the further options of scripts/make-launcher.sh (ICON, PRODUCT_NAME,
# PRODUCT_VERSION, COMPANY, DESCRIPTION, COPYRIGHT, SIGN_CERT, SIGN_KEY,
# INSTALLER_TEMP).

BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: all deps test-deps configure build test test-big demo launcher bench reproducibility fuzz clean

all: build

deps:
	@sh scripts/ensure-packages.sh

# What only the tests need besides (Inno Setup's compiler, from npm).
test-deps: deps
	@sh scripts/ensure-packages.sh test

# Once configured, the build itself runs CMake again when a CMake file
# changes; configuring on every run would only list every test anew.
configure: deps
	@mkdir -p $(BUILD_DIR)
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset default > $(BUILD_DIR)/configure.log 2>&1 || \
	  { cat $(BUILD_DIR)/configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: test-deps build
	@sh scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

# Installers of 16 MiB to 4 GiB wrapped and run: minutes, and about four
# times the largest size in free disk space (checked first). Not in make test.
test-big: build
	@sh tests/scripts/big_installer_test.sh $(BUILD_DIR)

demo: build
	@sh scripts/demo.sh $(BUILD_DIR)

# Two fresh clones built a minute apart must give the same bytes: some
# minutes, four release builds. Not in make test (which checks the shipped
# binaries for build paths and build times only).
reproducibility: deps
	@sh scripts/reproducibility.sh $(BUILD_DIR)/reproducibility $(JOBS)

# Figures, not a test: see scripts/bench.sh; they land in $(BUILD_DIR)/bench.
bench: configure
	@sh scripts/bench.sh $(BUILD_DIR)

# launcher-wrap's readers under libFuzzer with ASan and UBSan, every target
# side by side for FUZZ_SECONDS each (scripts/fuzz.sh); installs clang
# itself. Not in make test, which runs every input that ever failed.
FUZZ_SECONDS ?= 180
fuzz: build
	@sh scripts/fuzz.sh $(BUILD_DIR) $(FUZZ_SECONDS)

# Each value reaches the script as one word, exactly as given: in single
# quotes, with its own single quotes written as '\''. The variable's name is
# passed, not its value, so commas and dollar signs in a value stay as they are.
quote = '$(subst ','\'',$(value $(1)))'
LAUNCHER_OPTIONS := ICON PRODUCT_NAME PRODUCT_VERSION COMPANY DESCRIPTION COPYRIGHT SIGN_CERT SIGN_KEY INSTALLER_TEMP

launcher: deps
	@sh scripts/make-launcher.sh $(call quote,INSTALLER) $(call quote,OUTPUT) \
	  $(foreach option,$(LAUNCHER_OPTIONS),$(option)=$(call quote,$(option))) \
	  $(if $(LAUNCHER_BUILD_DIR),BUILD_DIR=$(call quote,LAUNCHER_BUILD_DIR))

clean:
	rm -rf $(BUILD_DIR)
