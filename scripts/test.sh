#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test, headless. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

BUILD=build-asan
cmake -S . -B "$BUILD" -DCORVESSA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build "$BUILD" -j"$(nproc)"

# Each test's environment (offscreen, no one to ask, the sanitizers'
# options) comes with the test itself: a bare ctest in build-asan runs the
# tests the same way.
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 900
