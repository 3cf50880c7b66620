# Every target first installs what is missing (Debian 12, as root).
.PHONY: all deps build test test-asan test-tsan demo bench fuzz gui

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
	@echo "make demo: the demo has not been built yet" >&2; exit 1

bench: deps
	@echo "make bench: the benchmarks have not been built yet" >&2; exit 1

fuzz: deps
	@echo "make fuzz: the fuzz targets have not been built yet" >&2; exit 1

gui: build
	@echo "make gui: the window has not been built yet" >&2; exit 1
