#!/usr/bin/env bash
# Builds the project with address and undefined-behaviour sanitizers in a
# build directory of its own (build-sanitize, or $BUILD_DIR) and runs every
# test there. Any sanitizer report fails the test that triggered it. CI runs
# this after ./test.sh; arguments go to ctest (for example -R test_sync).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh
install_deps

BUILD_DIR=${BUILD_DIR:-build-sanitize}
start=$(date +%s)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_SANITIZE=ON
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
echo "sanitized build: $(($(date +%s) - start)) s"

# Reports stop the process that made them, so ctest sees a failure.
# Qt's global objects are freed by the system at exit, not by Qt; leak
# reports about them would say nothing about this code.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" "$@"
