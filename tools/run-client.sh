#!/usr/bin/env bash
# Installs what the client needs, builds it and starts it (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_BUILD_TESTS=OFF -DSV_BUILD_BENCH=OFF
cmake --build build --target sorvanelle-client
exec ./build/bin/sorvanelle-client "$@"
