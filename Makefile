# The two commands of the README: `make run` and `make test`.
# Both install what is missing (Debian or Ubuntu, as root or with sudo) and build.

PACKAGES := cmake make g++ pkg-config libsqlite3-dev libssl-dev libgtest-dev
# What fuzz/run needs: clang and its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES := clang libclang-rt-14-dev
# Seconds per target for `make fuzz`; `make fuzz-ci` runs each for 30.
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DB ?= zandrelo.db
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build run test test-debug test-sanitize clean format fuzz-deps fuzz fuzz-ci

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

fuzz-deps:
	@missing=""; for p in $(FUZZ_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

run: build
	./build/zandrelo $(DB)

test-debug: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZANDRELO_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-debug test-sanitize fuzz-ci

# Every fuzz/*_fuzz.cpp target under ASan+UBSan, replaying fuzz/regressions/
# first; `make fuzz FUZZ_SECONDS=3600` for a longer run.
fuzz: fuzz-deps
	./fuzz/run --seconds $(FUZZ_SECONDS)

fuzz-ci: fuzz-deps
	./fuzz/run --seconds 30

format:
	clang-format -i src/*.h src/*.cpp tests/*.cpp tests/support/*.h tests/support/*.cpp \
	  bench/*.cpp fuzz/*.cpp 2>/dev/null || true

clean:
	rm -rf build build-sanitize
