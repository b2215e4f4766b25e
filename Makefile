# The README's commands run through ./dev, which installs make where it is
# missing; each target here installs the rest of what it needs (Debian or
# Ubuntu, as root or with sudo) with tools/need-packages. With
# ZANDRELO_NO_INSTALL=1 nothing is installed: the targets only say what is
# missing and build with what the machine has.

# What building and running the two programs needs (prometheus-cpp: the
# metrics endpoint; libnats-dev: the broker client of the front-end role,
# linked into the one program).
RUN_PACKAGES := cmake make g++ pkg-config libsqlite3-dev libssl-dev prometheus-cpp-dev libnats-dev
# What the tests add: GoogleTest, the sqlite3 shell that the fault scripts
# read the store with, nm for the check of the delivered objects, strace
# and systemd-analyze (in the systemd package) for the check of the unit's
# system call filter, and jq for the check of the dashboard. Installing
# systemd does not make it the machine's init (that is systemd-sysv), so a
# bare root or container stays as it was. (promtool, of the package
# prometheus, is used by the metrics test where it is installed; it is not
# needed.) nats-server is the real broker the front-end tests start.
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev sqlite3 binutils strace systemd jq nats-server
# What fuzz/run needs: clang and the libraries the targets link, then the
# libFuzzer and sanitizer runtimes of that clang's version (14 on Debian 12,
# 18 on Ubuntu 24.04).
FUZZ_PACKAGES := $(RUN_PACKAGES) clang
# What the Debian package adds: dpkg-shlibdeps computes its dependencies,
# CPack finds the programs with file, and git gives the package's version and
# changelog (tools/deb-changelog).
DEB_PACKAGES := $(RUN_PACKAGES) dpkg-dev file git
# What the check of the package adds.
DEB_CHECK_PACKAGES := lintian
# Seconds per target for `make fuzz`; `make fuzz-ci` runs each for 30.
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The server's database for `run`; it reaches the command through the
# environment, so that any path is one argument.
DB ?= zandrelo.db
export DB
NEED := tools/need-packages

.PHONY: all deps test-deps fuzz-deps deb-deps build programs run test test-debug \
  test-sanitize clean format fuzz fuzz-ci deb deb-check

all: build

deps:
	@$(NEED) $(RUN_PACKAGES)

test-deps:
	@$(NEED) $(TEST_PACKAGES)

fuzz-deps:
	@$(NEED) $(FUZZ_PACKAGES)
	@$(NEED) libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev

deb-deps:
	@$(NEED) $(DEB_PACKAGES)

# The two programs only. A build tree that does not exist yet is configured
# without the tests, so that running needs no GoogleTest; one that the tests
# configured keeps them, and only the two programs are brought up to date.
programs: deps
	@[ -f build/CMakeCache.txt ] || \
	  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDRELO_TESTS=OFF
	cmake --build build -j $(JOBS) --target zandrelo quaddrick

run: programs
	./build/zandrelo "$$DB"

# Everything, tests included.
build: test-deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDRELO_TESTS=ON
	cmake --build build -j $(JOBS)

test-debug: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-sanitize: test-deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZANDRELO_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The loop and transport tests under ThreadSanitizer: the writer threads;
# and the broker client's hand-over from the library's threads to the loop's.
THREAD_TESTS := LoopTest.*:LaggingReaderTest.*:WriterThreadsTest.*:FlushTest.*
BROKER_THREAD_TESTS := BrokerTest.*:FrontRoleTest.*
.PHONY: test-thread
test-thread: test-deps
	cmake -S . -B build-thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDRELO_SANITIZE_THREAD=ON
	cmake --build build-thread -j $(JOBS) --target zandrelo server_test transport_test front_test
	TSAN_OPTIONS=halt_on_error=1 ./build-thread/tests/transport_test
	TSAN_OPTIONS=halt_on_error=1 ./build-thread/tests/server_test --gtest_filter='$(THREAD_TESTS)'
	TSAN_OPTIONS=halt_on_error=1 ./build-thread/tests/front_test --gtest_filter='$(BROKER_THREAD_TESTS)'

test: test-debug test-sanitize test-thread fuzz-ci

# The whole suite REPEAT times (20) beside a CPU load on half the cores,
# stopping at the first failure: how a test that depends on the machine's
# speed is found. Not part of `test`. REPEAT_ARGS go to ctest (say -R Writer).
REPEAT ?= 20
REPEAT_ARGS ?=
.PHONY: test-repeat
test-repeat: build
	tools/test-repeat --runs $(REPEAT) --build build $(REPEAT_ARGS)

# Every fuzz/*_fuzz.cpp target under ASan+UBSan, replaying fuzz/regressions/
# first; `make fuzz FUZZ_SECONDS=3600` for a longer run.
fuzz: fuzz-deps
	./fuzz/run --seconds $(FUZZ_SECONDS)

fuzz-ci: fuzz-deps
	./fuzz/run --seconds 30

# zandrelo_<version>_<arch>.deb in this directory, from a Release build of
# its own installed under /usr (see "Packaging" in CMakeLists.txt), compiled
# and linked with the distribution's flags, every hardening feature on. A
# package made earlier is removed from here, so that one is left.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb: deb-deps
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DZANDRELO_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build build-deb -j $(JOBS)
	rm -f build-deb/zandrelo_*.deb
	cd build-deb && cpack -G DEB
	rm -f zandrelo_*.deb
	cp build-deb/zandrelo_*.deb .
	@ls -1 zandrelo_*.deb

# The package, then lintian on it: any error or warning fails.
deb-check: deb
	@$(NEED) $(DEB_CHECK_PACKAGES)
	lintian --fail-on error,warning --info zandrelo_*.deb

format:
	clang-format -i src/*.h src/*.cpp tests/*.cpp tests/support/*.h tests/support/*.cpp \
	  bench/*.cpp fuzz/*.cpp 2>/dev/null || true

clean:
	rm -rf build build-sanitize build-thread build-deb zandrelo_*.deb
