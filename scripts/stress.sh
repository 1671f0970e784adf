#!/usr/bin/env bash
# Runs the whole suite RUNS times in a row (default 30) while a load generator
# keeps every core busy, and stops at the first failing run, naming the tests
# that failed and the log that holds their output. A test that only fails
# when the machine is busy fails here.
#   scripts/stress.sh [RUNS] [CTEST-ARGS...]
# BUILD_DIR (default build) must hold a finished build; LOAD_JOBS sets the
# number of busy loops (default: one per core). Logs: $BUILD_DIR/stress/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-30}
shift || true
BUILD_DIR=${BUILD_DIR:-build}
jobs=$(nproc)
if [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
    echo "stress: no build in $BUILD_DIR (run ./test.sh or cmake --build first)" >&2
    exit 2
fi
logs="$BUILD_DIR/stress"
mkdir -p "$logs"

# The busy loops run at the suite's own priority: a load that yields to the
# tests would hide exactly the timing faults this is for.
load=()
stop_load() {
    local pid
    for pid in "${load[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap stop_load EXIT
for _ in $(seq "${LOAD_JOBS:-$jobs}"); do
    (while :; do :; done) &
    load+=($!)
done

started=$(date +%s)
for run in $(seq "$runs"); do
    log="$logs/run-$run.log"
    begin=$(date +%s)
    if (cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$jobs" "$@") >"$log" 2>&1; then
        echo "run $run/$runs passed ($(($(date +%s) - begin)) s)"
        continue
    fi
    echo "run $run/$runs FAILED after $((run - 1)) passing runs; output in $log"
    failed="$BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
    if [ -s "$failed" ]; then
        echo "failed tests:"
        sed 's/^[0-9]*:/  /' "$failed"
    fi
    # The failing test functions, as QtTest names them.
    grep -E '^(FAIL!|QFATAL|QWARN)|Received signal|Sanitizer' "$log" | head -20 || true
    exit 1
done
echo "all $runs runs passed under load ($(($(date +%s) - started)) s)"
