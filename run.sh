#!/usr/bin/env bash
# The launcher's main job against a local demo backend: installs what is
# missing, builds, writes a small demo game build, publishes it for both
# editions, serves it with kestrin-devserver on a free port and lets
# kestrin-sync bring an empty game folder to the published state.
# Everything lives under ./demo/ (git ignores it); running again starts over
# with an empty game folder.
set -euo pipefail
cd "$(dirname "$0")"

source scripts/deps.sh
install_deps

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" \
    --target kestrin-sync kestrin-publish kestrin-devserver kestrin-demo-build
BIN="$PWD/$BUILD_DIR/bin"

DEMO="$PWD/demo"
mkdir -p "$DEMO"

echo "== Demo game build: $DEMO/build"
"$BIN/kestrin-demo-build" "$DEMO/build"

echo "== Publishing it for both editions: $DEMO/content/{launcher,velora}"
"$BIN/kestrin-publish" --edition classic "$DEMO/build" "$DEMO/content/launcher"
"$BIN/kestrin-publish" --edition velora "$DEMO/build" "$DEMO/content/velora"

echo "== Starting kestrin-devserver"
"$BIN/kestrin-devserver" --port 0 --content "$DEMO/content" >"$DEMO/server.out" 2>"$DEMO/server.log" &
SERVER_PID=$!
trap 'kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true' EXIT
PORT=""
for _ in $(seq 100); do
    PORT=$(head -n 1 "$DEMO/server.out" 2>/dev/null || true)
    [ -n "$PORT" ] && break
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
        cat "$DEMO/server.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$PORT" ]; then
    echo "kestrin-devserver did not report its port" >&2
    exit 1
fi
CDN="http://127.0.0.1:$PORT/"
echo "   serving $CDN"

# A new player: the launcher folder holds nothing of the game yet.
LAUNCHER="$DEMO/launcher"
rm -rf "$LAUNCHER/rorov" "$LAUNCHER/velora" "$LAUNCHER"/zt_launcher*.bin "$LAUNCHER/mainLog.log"
mkdir -p "$LAUNCHER"
cd "$LAUNCHER"

for edition in velora classic; do
    echo
    echo "== kestrin-sync --edition $edition (empty folder)"
    "$BIN/kestrin-sync" --edition "$edition" --dir "$LAUNCHER" --cdn "$CDN"
done

echo
echo "== kestrin-sync --edition velora again (nothing changed: lists fetched, no file read)"
"$BIN/kestrin-sync" --edition velora --dir "$LAUNCHER" --cdn "$CDN"

echo
for game in velora rorov; do
    if diff -r "$DEMO/build" "$LAUNCHER/$game" >/dev/null; then
        echo "$LAUNCHER/$game is identical to the published build."
    else
        echo "$LAUNCHER/$game differs from the published build:" >&2
        diff -rq "$DEMO/build" "$LAUNCHER/$game" >&2 || true
        exit 1
    fi
done
echo "Log of the runs: $LAUNCHER/mainLog.log"
