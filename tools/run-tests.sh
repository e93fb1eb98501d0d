#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test (Debian 12, as root).
# The threaded suites run a second time in a ThreadSanitizer build; clang builds the whole tree
# again with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test under them and then
# each fuzz target of fuzz/ for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tests -j "$jobs"
ctest --test-dir build-tests --output-on-failure -j "$jobs"

threaded=(tst_session tst_network_robustness tst_video_receiver tst_frame_assembler tst_discovery
          tst_receiver_base tst_feed_widget tst_feed_geometry tst_ptz_backend tst_ptz_controller
          tst_connection_bridge tst_canvas_bridge tst_single_instance)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
      -DSV_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target "${threaded[@]}"
pattern="^($(IFS='|'; echo "${threaded[*]}"))\$"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$pattern"

# One clang build serves three checks: the tree builds with clang as well (warnings are errors),
# the whole suite passes under ASan + UBSan, and the fuzz targets (same instrumented libraries).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=address -DSV_BUILD_FUZZ=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
bash fuzz/run.sh -b build-asan -t 25
