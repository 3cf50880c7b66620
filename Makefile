# Every target first installs what is missing (Debian 12, as root).
.PHONY: all deps build test test-asan test-tsan demo bench fuzz gui install package package-windows test-package

all: build

deps:
	@scripts/install-deps base

build: deps
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

demo: build
	@scripts/demo

# One table of figures, also written to build/bench/results.json; fails
# when a goal is missed.
bench: deps
	cmake --preset release
	cmake --build --preset release --target qtravix-bench
	build-release/bin/qtravix-bench --out build/bench/results.json

# Each fuzz target runs FUZZ_SECONDS; new inputs stay in build-fuzz/fuzz/corpus,
# crashes land in build-fuzz/fuzz/ as <target>-crash-*.
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQTRAVIX_BUILD_FUZZ=ON -DQTRAVIX_BUILD_TESTS=OFF -DQTRAVIX_BUILD_UI=OFF \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build build-fuzz --target fuzz_targets
	@set -e; for target in build-fuzz/fuzz/bin/*; do \
	  name=$$(basename $$target); \
	  mkdir -p build-fuzz/fuzz/corpus/$$name build-fuzz/fuzz/seeds/$$name; \
	  extra=; [ -d fuzz/regressions/$${name#fuzz_} ] && extra=fuzz/regressions/$${name#fuzz_}; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  $$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/fuzz/$$name- \
	    build-fuzz/fuzz/corpus/$$name build-fuzz/fuzz/seeds/$$name $$extra; \
	done

gui: build
	build/bin/qtravix-fwupdater

# The Windows build (mingw-w64) and its tests under Wine, with end-to-end
# updates against the Linux simulator; see scripts/test-windows.
.PHONY: test-windows
test-windows:
	@scripts/test-windows

# Installs the programs, icons, desktop entry, metainfo, manual pages and
# completion from build/ below DESTDIR + PREFIX.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --strip

# The .deb, from the same build/: build/package/qtravix-fwupdater_*.deb.
package: build
	@scripts/install-deps package
	cpack --config build/CPackConfig.cmake -B build/package

# The zip of the Windows command line (build-windows/package/*.zip).
package-windows:
	@scripts/install-deps base windows
	cmake --preset windows
	cmake --build --preset windows --target qtravix-flash
	cpack --config build-windows/CPackConfig.cmake -B build-windows/package

# Builds the .deb, installs it on this machine, checks what it installed,
# and removes it again (as root); see scripts/test-package.
test-package:
	@scripts/test-package
