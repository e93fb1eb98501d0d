#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test (Debian 12, as root).
# The threaded suites run a second time in a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tests -j "$jobs"
ctest --test-dir build-tests --output-on-failure -j "$jobs"

threaded=(tst_session tst_video_receiver tst_frame_assembler tst_discovery tst_connection_bridge
          tst_canvas_bridge tst_single_instance)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
      -DSV_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target "${threaded[@]}"
pattern="^($(IFS='|'; echo "${threaded[*]}"))\$"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$pattern"
