#!/usr/bin/env bash
# The launcher's main job on one command, against a local demo backend:
# installs what is missing, builds, writes a small demo game build and
# publishes it for both editions signed with a demo key, starts
# kestrin-devserver with demo servers, news, pictures and the content tree
# (--demo), and starts kestrin-launcher, trusting that key, in a launcher
# folder under demo/ whose game folders start empty.
#
#   ./run.sh             with a display: the window opens, synchronises, and
#                        ИГРАТЬ starts the stand-in game; without one: the same
#                        under Xvfb, played by the launcher's autoplay
#   ./run.sh --headless  the Xvfb run even when there is a display
#   ./run.sh --sync      the synchronisation engine alone (kestrin-sync)
#
# Everything lives under ./demo/ (git ignores it); running again starts over
# with empty game folders.
set -euo pipefail
cd "$(dirname "$0")"

MODE=auto
case "${1:-}" in
"") ;;
--headless) MODE=headless ;;
--sync) MODE=sync ;;
-h | --help)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*)
    echo "unknown option: $1 (try --help)" >&2
    exit 2
    ;;
esac
if [ "$MODE" = auto ]; then
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then MODE=window; else MODE=headless; fi
fi

source scripts/deps.sh
install_deps

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" \
    --target kestrin-launcher kestrin-sync kestrin-publish kestrin-devserver kestrin-demo-build
BIN="$PWD/$BUILD_DIR/bin"
STANDIN="$PWD/scripts/standin-game.sh"

DEMO="$PWD/demo"
mkdir -p "$DEMO"

echo "== Demo game build: $DEMO/build"
"$BIN/kestrin-demo-build" "$DEMO/build"

# The operator's signing key, made once; the demo launcher trusts its public
# half (see "Signed game lists" in the README).
KEY="$DEMO/operator-key.pem"
if [ ! -f "$KEY" ]; then
    echo "== Signing key: $KEY (openssl genpkey -algorithm ed25519)"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$KEY")
fi

echo "== Publishing it for both editions, signed: $DEMO/content/{launcher,velora}"
"$BIN/kestrin-publish" --edition classic --sign-key "$KEY" "$DEMO/build" "$DEMO/content/launcher"
"$BIN/kestrin-publish" --edition velora --sign-key "$KEY" "$DEMO/build" "$DEMO/content/velora"

echo "== Starting kestrin-devserver: demo servers and news, the published build"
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
echo "   serving $BASE"
# The demo build is small; game files are served slowly so the
# synchronisation can be watched.
# The demo backend announces two mirrors of the same tree ("cdn_mirrors" of its
# ping reply): /mirror/1/ as fast as the primary, /mirror/2/ at half its rate.
MIRRORS=("$BASE/mirror/1/" "$BASE/mirror/2/")
RATE=${KESTRIN_DEMO_RATE:-40000}
for channel in launcher velora; do
    curl -fsS -o /dev/null "$BASE/_control/fault?prefix=/$channel/filesystem/&kind=slow&rate=$RATE"
    curl -fsS -o /dev/null "$BASE/_control/fault?prefix=/mirror/1/$channel/filesystem/&kind=slow&rate=$RATE"
    curl -fsS -o /dev/null "$BASE/_control/fault?prefix=/mirror/2/$channel/filesystem/&kind=slow&rate=$((RATE / 2))"
done

# A new player: the launcher folder holds nothing of the game yet.
LAUNCHER="$DEMO/launcher"
rm -rf "$LAUNCHER/rorov" "$LAUNCHER/velora" "$LAUNCHER"/zt_launcher*.bin "$LAUNCHER"/zt_launcher*.serial \
    "$LAUNCHER"/*.log "$LAUNCHER/user.ini" "$LAUNCHER/cache"
mkdir -p "$LAUNCHER"
# The launcher takes a game list only when the operator's key signed it.
TRUSTED="$LAUNCHER/trusted-keys.txt"
{
    echo "# The demo operator's key (kestrin-publish --public-key $KEY)"
    "$BIN/kestrin-publish" --public-key "$KEY"
} >"$TRUSTED"
# The demo player chose "Москва" on an earlier visit, so the card shows a live
# online count. Without a stored choice the launcher picks by itself once three
# servers report players, and the demo's fourth server, which publishes no
# count, is the one with the fewest.
printf '[SERVERS]\nCurrent=0\n' > "$LAUNCHER/user.ini"

if [ "$MODE" = sync ]; then
    cd "$LAUNCHER"
    for edition in velora classic; do
        echo
        echo "== kestrin-sync --edition $edition (empty folder)"
        "$BIN/kestrin-sync" --edition "$edition" --dir "$LAUNCHER" --cdn "$CDN" --cdn "${MIRRORS[0]}" \
            --cdn "${MIRRORS[1]}" --trusted-keys "$TRUSTED"
    done
    echo
    echo "== kestrin-sync --edition velora again (nothing changed: lists fetched, no file read)"
    "$BIN/kestrin-sync" --edition velora --dir "$LAUNCHER" --cdn "$CDN" --cdn "${MIRRORS[0]}" \
        --cdn "${MIRRORS[1]}" --trusted-keys "$TRUSTED"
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
    echo "Every list was signed by the demo key: $(grep -c 'ListTrust.*signed by a trusted key' "$LAUNCHER/mainLog.log") accepted."
    echo "Log of the runs: $LAUNCHER/mainLog.log"
    exit 0
fi

# The launcher keeps its own files beside its binary, so it runs from a copy
# in the launcher folder. Options and the stored nickname live in a demo home
# (the X authority stays the player's own).
cp "$BIN/kestrin-launcher" "$LAUNCHER/kestrin-launcher"
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export HOME="$DEMO/home"
unset XDG_CONFIG_HOME
mkdir -p "$HOME/Documents/GTA San Andreas User Files"
rm -f "$HOME/Documents/GTA San Andreas User Files/listva.cfg"
export KESTRIN_PRIMARY_URL="$BASE" KESTRIN_CDN_URL="$CDN" KESTRIN_FALLBACK_URL="$BASE"
export KESTRIN_STATUS_FALLBACK_URL="$BASE/serv.php?id=%1"
# The game is a stand-in that records what it was started with.
RECORD="$DEMO/game-started.txt"
rm -f "$RECORD"
export KESTRIN_GAME_RUNNER="$STANDIN" KESTRIN_STANDIN_RECORD="$RECORD"

cd "$LAUNCHER"
if [ "$MODE" = window ]; then
    echo
    echo "== kestrin-launcher: watch it synchronise, type a nickname, press ИГРАТЬ"
    "$LAUNCHER/kestrin-launcher"
    if [ -f "$RECORD" ]; then
        echo "The stand-in game was started with:"
        cat "$RECORD"
    else
        echo "The launcher was closed without starting the game."
    fi
    exit 0
fi

SHOTS="$DEMO/shots"
rm -rf "$SHOTS"
NICKNAME=Demo_Player
echo
echo "== kestrin-launcher under Xvfb: new engine, then the classic client, then ИГРАТЬ as $NICKNAME"
KESTRIN_AUTOPLAY_NICKNAME="$NICKNAME" KESTRIN_AUTOPLAY_EDITIONS=velora,classic KESTRIN_AUTOPLAY_SHOTS="$SHOTS" \
    KESTRIN_QUIT_AFTER_MS=300000 \
    xvfb-run -a -s "-screen 0 1600x900x24" "$LAUNCHER/kestrin-launcher"

for _ in $(seq 50); do
    [ -f "$RECORD" ] && break
    sleep 0.1
done
if [ ! -f "$RECORD" ]; then
    echo "The stand-in game was not started." >&2
    exit 1
fi
echo
echo "The stand-in game was started with:"
cat "$RECORD"
CURRENT=$(sed -n 's/^Current=//p' "$LAUNCHER/user.ini" 2>/dev/null || true)
WANT_PORT=$((7771 + ${CURRENT:-0}))
ARGS=$(sed -n 's/^arg //p' "$RECORD" | tail -n +2 | tr '\n' ' ')
if [ "$ARGS" != "-kestrin -c -n $NICKNAME -h 127.0.0.1 -p $WANT_PORT " ]; then
    echo "unexpected command line: $ARGS" >&2
    exit 1
fi
for game in velora rorov; do
    if ! diff -r "$DEMO/build" "$LAUNCHER/$game" >/dev/null; then
        echo "$LAUNCHER/$game differs from the published build:" >&2
        diff -rq "$DEMO/build" "$LAUNCHER/$game" >&2 || true
        exit 1
    fi
done
echo
echo "What each content host served (the primary and the two mirrors of the ping reply):"
grep -F '[FileDownloader] host ' "$LAUNCHER/mainLog.log" | sed 's/^.*\[FileDownloader\] /   /' || true
echo
echo "Both game folders match the published build; the game got nickname, host and port."
echo "Every list was signed by the demo key: $(grep -c 'ListTrust.*signed by a trusted key' "$LAUNCHER/mainLog.log") accepted."
echo "Screenshots: $SHOTS (sync.png, ready-velora.png, settings.png, ready-classic.png)"
echo "Log: $LAUNCHER/mainLog.log"
