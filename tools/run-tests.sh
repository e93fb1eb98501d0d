#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test (Debian 12, as root).
# Sources must be clang-formatted, include only along the libraries' direction and build without
# warnings. The suites labelled "threaded" run a second time in a ThreadSanitizer build and a
# third time in a build of the portable POSIX forms of the platform kit's Linux-only calls (what
# macOS builds); clang builds the whole tree again with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test under them and then each fuzz target of fuzz/ for a
# short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

# Formatting: every C++ file as .clang-format wants it.
find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror

# Direction: every include of src/ as cmake/module_direction.txt draws the libraries. The build
# (SV_CHECK_HEADERS, on with the tests) then compiles each header alone where it is listed.
bash tools/check-includes.sh

cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_WARNINGS_AS_ERRORS=ON
cmake --build build-tests -j "$jobs"
ctest --test-dir build-tests --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
      -DSV_BUILD_BENCH=OFF -DSV_WARNINGS_AS_ERRORS=ON
mapfile -t threaded < <(ctest --test-dir build-tsan -N -L threaded | sed -n 's/^ *Test *#[0-9]*: //p')
if [ "${#threaded[@]}" -eq 0 ]; then
    echo "run-tests.sh: no suite carries the label \"threaded\"" >&2
    exit 1
fi
cmake --build build-tsan -j "$jobs" --target "${threaded[@]}"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded

# The portable POSIX forms of the platform kit (src/core/platform), which other systems build,
# here on Linux: a self-pipe for the wake-ups, fcntl for the socket flags, no MSG_NOSIGNAL, Qt
# for the executable's path. The threaded suites drive them.
cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_PORTABLE_POSIX=ON \
      -DSV_BUILD_BENCH=OFF -DSV_WARNINGS_AS_ERRORS=ON
mapfile -t portable_threaded < <(ctest --test-dir build-portable -N -L threaded |
    sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build-portable -j "$jobs" --target "${portable_threaded[@]}"
ctest --test-dir build-portable --output-on-failure -j "$jobs" -L threaded

# Each header compiling alone is a property of the sources, checked once in the gcc build above.
# One clang build serves three checks: the tree builds with clang as well (warnings are errors),
# the whole suite passes under ASan + UBSan, and the fuzz targets (same instrumented libraries).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_WARNINGS_AS_ERRORS=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=address -DSV_BUILD_FUZZ=ON \
      -DSV_CHECK_HEADERS=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
bash fuzz/run.sh -b build-asan -t 25
