# Entry points for people and CI; CMake does the work.
BUILD ?= build
TEST_BUILD ?= build-test
PACKAGE_BUILD ?= build-package
JOBS ?= $(shell nproc)

WINDOWS_BUILD ?= build-windows
WINDOWS_TEST_BUILD ?= build-windows-test
# Wine processes at once: more starve each other of the CPU and their calls time out.
WINDOWS_TEST_JOBS ?= 4
# The cross build for 64-bit Windows (mingw-w64); ccache, where installed, keeps its objects
# between runs, keyed by the compiler and its arguments. (No CCACHE_BASEDIR: it makes __FILE__
# relative, and tests find their sources from it.)
CCACHE := $(shell command -v ccache 2>/dev/null)
WINDOWS_CMAKE = -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: build run test unit-test windows windows-test fuzz bench package package-deb package-windows package-test clean

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYRUN_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tallyrun

# The tests run under AddressSanitizer and UndefinedBehaviorSanitizer.
unit-test:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLYRUN_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# tallyrun.exe with dashboard.html beside it, in $(WINDOWS_BUILD).
windows:
	cmake -S . -B $(WINDOWS_BUILD) $(WINDOWS_CMAKE) -DCMAKE_BUILD_TYPE=Release -DTALLYRUN_TESTS=OFF
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows build of the test suites (store, pricing, proxy, dashboard, launcher), run under
# Wine in a prefix made for the run (scripts/windows-test); the TLS servers of the upstream TLS
# test come from the Linux test build when it has them (make unit-test). Debug without debug
# information builds fastest.
windows-test:
	cmake -S . -B $(WINDOWS_TEST_BUILD) $(WINDOWS_CMAKE) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0
	cmake --build $(WINDOWS_TEST_BUILD) -j $(JOBS)
	TALLYRUN_TLS_PEER=$(wildcard $(TEST_BUILD)/tests/proxy/tls_peer) \
	  scripts/windows-test $(WINDOWS_TEST_BUILD) -j $(WINDOWS_TEST_JOBS)

# The reader, the writer and the event-stream splitter under libFuzzer, FUZZ_SECONDS each.
fuzz:
	scripts/fuzz

# Every package this tree makes, each from a build tree of its own.
PACKAGES := package-deb package-windows

package: $(PACKAGES)

# $(PACKAGE_BUILD)/tallyrun_<version>_amd64.deb
package-deb:
	PACKAGE_BUILD=$(PACKAGE_BUILD) JOBS=$(JOBS) scripts/package-deb

# $(WINDOWS_BUILD)/tallyrun-<version>-setup.exe, from the cross build of `make windows`.
package-windows: windows
	WINDOWS_BUILD=$(WINDOWS_BUILD) scripts/package-windows

# Installs the Debian package as a user would, runs it and removes it again: root or sudo.
# Installs the Windows installer silently into a throwaway Wine prefix, runs the installed
# program and uninstalls it again.
package-test: package-deb package-windows
	tests/package/deb_package_test $(PACKAGE_BUILD)/tallyrun_*_amd64.deb
	tests/package/windows_installer_test $(WINDOWS_BUILD)/tallyrun-*-setup.exe

test: unit-test windows-test fuzz package-test

bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYRUN_TESTS=OFF -DTALLYRUN_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(PACKAGE_BUILD) $(WINDOWS_BUILD) $(WINDOWS_TEST_BUILD) build-bench build-fuzz
