#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the client needs.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
    qt6-qpa-plugins libqt6opengl6-dev libgl-dev libxkbcommon-dev
    qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick
    qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
    qml6-module-qtquick-window qml6-module-qtqml-models
    nlohmann-json3-dev libspdlog-dev libfmt-dev
    libcurl4-openssl-dev libzip-dev zlib1g-dev libbenchmark-dev libjpeg62-turbo-dev
    fonts-inter-variable fonts-jetbrains-mono
    clang-format xvfb xauth openssl
    clang libclang-rt-14-dev llvm
)

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: run as root (it installs Debian packages)" >&2
    exit 1
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
