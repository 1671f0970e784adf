#!/usr/bin/env bash
# The launcher against a local demo backend: installs what is missing,
# builds, writes a small demo game build, publishes it for both editions and
# serves it, with a demo backend (servers with live counts, news with
# pictures), from kestrin-devserver on a free port. Then:
#   1. the launcher window against it: on a display the player sees it (close
#      it to go on); without one it runs under Xvfb and saves a screenshot
#      once the server counts and the news are on screen;
#   2. kestrin-sync brings empty game folders to the published state.
# "./run.sh --window" runs only step 1, "./run.sh --sync" only step 2.
# Everything lives under ./demo/ (git ignores it); running again starts over
# with a new player and empty game folders.
set -euo pipefail
cd "$(dirname "$0")"

RUN_WINDOW=1
RUN_SYNC=1
case "${1:-}" in
"") ;;
--window) RUN_SYNC=0 ;;
--sync) RUN_WINDOW=0 ;;
*)
    echo "usage: $0 [--window | --sync]" >&2
    exit 2
    ;;
esac

source scripts/deps.sh
install_deps

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" \
    --target kestrin-launcher kestrin-sync kestrin-publish kestrin-devserver kestrin-demo-build
BIN="$PWD/$BUILD_DIR/bin"

DEMO="$PWD/demo"
mkdir -p "$DEMO"

echo "== Demo game build: $DEMO/build"
"$BIN/kestrin-demo-build" "$DEMO/build"

echo "== Publishing it for both editions: $DEMO/content/{launcher,velora}"
"$BIN/kestrin-publish" --edition classic "$DEMO/build" "$DEMO/content/launcher"
"$BIN/kestrin-publish" --edition velora "$DEMO/build" "$DEMO/content/velora"

echo "== Starting kestrin-devserver (demo backend and content)"
"$BIN/kestrin-devserver" --port 0 --demo --content "$DEMO/content" >"$DEMO/server.out" 2>"$DEMO/server.log" &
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
BASE="http://127.0.0.1:$PORT"
CDN="$BASE/"
echo "   serving $CDN"

run_window() {
    # The launcher keeps its files (user.ini, caches, game folders) next to
    # its executable, so the demo runs a copy in a folder of its own.
    local dir="$DEMO/window"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$BIN/kestrin-launcher" "$dir/"
    # A player who picked the first server on an earlier start, so its live
    # count is on the card. (A first start picks one by itself once exactly
    # three servers report players; the demo's fourth server, on a port
    # without a status file, keeps that from looking sensible.)
    printf '[SERVERS]\nCurrent=0\n' >"$dir/user.ini"
    export KESTRIN_PRIMARY_URL="$BASE" KESTRIN_CDN_URL="$CDN" KESTRIN_FALLBACK_URL="$BASE"
    export KESTRIN_STATUS_FALLBACK_URL="$BASE/serv.php?id=%1"
    echo
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "== The launcher window (close it to go on)"
        (cd "$dir" && ./kestrin-launcher) || true
        return 0
    fi
    local shot="$DEMO/launcher-window.png"
    rm -f "$shot"
    echo "== The launcher window, without a display: under Xvfb, saved once servers and news are on screen"
    (cd "$dir" && KESTRIN_SCREENSHOT="$shot" KESTRIN_QUIT_AFTER_MS=60000 \
        xvfb-run -a -s "-screen 0 1600x900x24" ./kestrin-launcher 2>"$DEMO/window.log")
    if [ ! -s "$shot" ]; then
        echo "The window did not show the servers and the news within a minute; see $DEMO/window.log" >&2
        exit 1
    fi
    echo "Screenshot of the window: $shot"
}

run_sync() {
    # A new player: the launcher folder holds nothing of the game yet.
    local launcher="$DEMO/launcher"
    rm -rf "$launcher/rorov" "$launcher/velora" "$launcher"/zt_launcher*.bin "$launcher/mainLog.log"
    mkdir -p "$launcher"
    cd "$launcher"

    for edition in velora classic; do
        echo
        echo "== kestrin-sync --edition $edition (empty folder)"
        "$BIN/kestrin-sync" --edition "$edition" --dir "$launcher" --cdn "$CDN"
    done

    echo
    echo "== kestrin-sync --edition velora again (nothing changed: lists fetched, no file read)"
    "$BIN/kestrin-sync" --edition velora --dir "$launcher" --cdn "$CDN"

    echo
    for game in velora rorov; do
        if diff -r "$DEMO/build" "$launcher/$game" >/dev/null; then
            echo "$launcher/$game is identical to the published build."
        else
            echo "$launcher/$game differs from the published build:" >&2
            diff -rq "$DEMO/build" "$launcher/$game" >&2 || true
            exit 1
        fi
    done
    echo "Log of the runs: $launcher/mainLog.log"
}

if [ "$RUN_WINDOW" = 1 ]; then
    run_window
fi
if [ "$RUN_SYNC" = 1 ]; then
    run_sync
fi
