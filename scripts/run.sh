#!/usr/bin/env bash
# Builds the programs (no sanitizers) and starts the client against the
# bundled local defaults. Extra arguments go to the client (e.g. SHOW).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ensure_packages "${BUILD_PACKAGES[@]}"

BUILD=build
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)"

exec "$BUILD/bin/CorvessaClient" "$@"
