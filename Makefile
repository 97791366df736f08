# The two commands of the README, plus a few helpers. Each installs what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: run test build deps bench windows package clean

run:
	@scripts/deps run
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIMORA_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target trimora
	@./$(BUILD)/trimora $(ARGS)

test:
	@scripts/deps test
	@scripts/test-all

build:
	@scripts/deps run
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

bench:
	@bench/run

windows:
	@scripts/deps windows
	@scripts/windows-build

# dist/: trimora_<version>_amd64.deb; trimora-<version>-windows-x64.zip and -setup.exe with the
# release ffmpeg build (long the first time, then cached), that build's source archive
# trimora-<version>-windows-ffmpeg-source.tar.xz, and winget/ (the installer's manifests).
# PACKAGE_ARGS: -D settings for both builds, such as where the packages are published (README).
PACKAGE_ARGS ?=
package:
	@scripts/deps windows
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(PACKAGE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && cpack -G DEB
	@scripts/windows-build
	@tools="$$(scripts/windows-ffmpeg --full | tail -n 1)" && cmake -S . -B build-win -DTRIMORA_WINDOWS_FFMPEG="$$tools" $(PACKAGE_ARGS) >/dev/null
	@cd build-win && cpack -G ZIP && cpack -G NSIS

clean:
	rm -rf build build-asan build-tsan build-win build-fuzz dist
