#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build-fuzz or $BUILD_DIR) and runs
# each for the given number of seconds (default 60), one after the other.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Corpora grow in fuzz-corpus/<target>/ (seeded from the demo build when the
# plain build's tools are there); findings land in fuzz-findings/<target>/.
# Every finding becomes a small fixture and a regression test in the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_packagearchive fuzz_imgarchive fuzz_listtext fuzz_binarylist fuzz_optionsfile fuzz_compressedbody
        fuzz_backendreplies fuzz_statusreply fuzz_newspicture fuzz_signedstatement)
fi

source scripts/deps.sh
KESTRIN_PACKAGES+=(clang libclang-rt-14-dev)
install_deps

BUILD_DIR=${BUILD_DIR:-build-fuzz}
CXX=clang++ CC=clang cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRIN_FUZZ=ON -DKESTRIN_WERROR=OFF
cmake --build "$BUILD_DIR" --parallel "${FUZZ_JOBS:-2}" --target "${targets[@]}"

# Seeds: real archives, lists and bodies as the publisher writes them.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
if [ -x build/bin/kestrin-demo-build ] && [ -x build/bin/kestrin-publish ]; then
    build/bin/kestrin-demo-build "$seeds/build" >/dev/null
    build/bin/kestrin-publish --edition classic "$seeds/build" "$seeds/content" >/dev/null
fi
seed_for() {
    case "$1" in
    fuzz_packagearchive) find "$seeds/build" -name '*.rpak' ;;
    fuzz_imgarchive) find "$seeds/build" -name '*.img' ;;
    fuzz_listtext) find "$seeds/content" -name 'sync.lst' ;;
    fuzz_compressedbody) find "$seeds/content" -name '*.compressed' -size -64k | head -20 ;;
    esac 2>/dev/null || true
    # Replies and pictures as a server sends them, kept small in the tree.
    if [ -d "tests/fuzz/seeds/$1" ]; then
        find "tests/fuzz/seeds/$1" -type f
    fi
}
# A picture's decoder may allocate for a claim the header check should have
# refused; the largest allowed picture needs 16 MiB, so a far larger single
# allocation is a finding. JSON replies are read by Qt, which is not
# instrumented: its tokens come from a dictionary instead.
flags_for() {
    case "$1" in
    fuzz_newspicture) echo "-malloc_limit_mb=128" ;;
    fuzz_backendreplies) echo "-dict=$root/tests/fuzz/backendreplies.dict" ;;
    esac
}

for target in "${targets[@]}"; do
    corpus="$root/fuzz-corpus/$target"
    findings="$root/fuzz-findings/$target"
    mkdir -p "$corpus" "$findings"
    while read -r seed; do
        [ -n "$seed" ] && cp "$seed" "$corpus/seed-$(basename "$seed")"
    done < <(seed_for "$target")
    echo "== $target: $seconds s (log: $BUILD_DIR/fuzz-$target.log)"
    # The corpus and findings paths are absolute: some targets change into a
    # scratch directory, and libFuzzer reads corpus files lazily.
    # shellcheck disable=SC2046
    ASAN_OPTIONS=detect_leaks=0 "$BUILD_DIR/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" $(flags_for "$target") "$corpus" \
        >"$BUILD_DIR/fuzz-$target.log" 2>&1 || true
    grep -E '^(#[0-9]+[[:space:]]+(DONE|INITED)|stat::|==[0-9]+==|SUMMARY|fuzz:|Test unit written)' \
        "$BUILD_DIR/fuzz-$target.log" || true
done

found=$(find "$root/fuzz-findings" -type f 2>/dev/null | wc -l)
echo "findings: $found (in fuzz-findings/)"
[ "$found" -eq 0 ]
