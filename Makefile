# Entry points for a fresh Debian machine: `make demo`, `make test`,
# `make launcher INSTALLER=path/to/setup.exe [OUTPUT=path/to/launcher.exe]`
# with the further options of scripts/make-launcher.sh (ICON, PRODUCT_NAME,
# PRODUCT_VERSION, COMPANY, DESCRIPTION, COPYRIGHT, SIGN_CERT, SIGN_KEY,
# INSTALLER_TEMP).

BUILD_DIR := build
# Parallel jobs: the processors, or fewer where the available memory holds
# fewer compilers (scripts/default-jobs.sh); make test JOBS=2 chooses.
JOBS ?= $(shell sh scripts/default-jobs.sh)
# Inner builds (launcher-wrap for this machine, the 32-bit demo) keep to it too.
export CMAKE_BUILD_PARALLEL_LEVEL = $(JOBS)

.PHONY: all deps wrap-deps test-deps configure build test test-big demo launcher bench reproducibility fuzz dist clean

all: build

# Each command installs what it needs (scripts/ensure-packages.sh lists the
# sets): make launcher only what wrapping needs, the build and make demo the
# tree with its tests and Wine, make test and make fuzz theirs on top.
wrap-deps:
	@sh scripts/ensure-packages.sh wrap

deps:
	@sh scripts/ensure-packages.sh build

test-deps:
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

# Only what the demo runs: the launcher, the runner that shows its exit
# code, the Wine prefix.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target launcher test_runner wine_prefix
	@sh scripts/demo.sh $(BUILD_DIR)

# Two fresh clones built a minute apart must give the same bytes: some
# minutes, four release builds. Not in make test (which checks the shipped
# binaries for build paths and build times only).
reproducibility: wrap-deps
	@sh scripts/reproducibility.sh $(BUILD_DIR)/reproducibility $(JOBS)

# Figures, not a test: see scripts/bench.sh; they land in $(BUILD_DIR)/bench.
bench: test-deps configure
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

launcher:
	@sh scripts/ensure-packages.sh wrap $(if $(value SIGN_CERT)$(value SIGN_KEY),sign)
	@JOBS=$(JOBS) sh scripts/make-launcher.sh $(call quote,INSTALLER) $(call quote,OUTPUT) \
	  $(foreach option,$(LAUNCHER_OPTIONS),$(option)=$(call quote,$(option))) \
	  $(if $(LAUNCHER_BUILD_DIR),BUILD_DIR=$(call quote,LAUNCHER_BUILD_DIR))

# The archive for build agents (scripts/dist.sh): the release build's
# install tree as .tar.gz and .zip with SHA256SUMS, in $(BUILD_DIR)/dist.
dist: wrap-deps
	@sh scripts/dist.sh $(BUILD_DIR)/release $(BUILD_DIR)/dist $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
