#!/bin/sh
# A stand-in for the game client on machines without Windows or wine. Give it
# to the launcher as its runner (KESTRIN_GAME_RUNNER=scripts/standin-game.sh):
# it is started with the game executable's path followed by the game's
# arguments, and records where it ran and what it got, one item per line:
#   cwd <working directory>
#   arg <executable path>
#   arg <first argument> ...
# into $KESTRIN_STANDIN_RECORD when set (written whole, then renamed into
# place so a reader never sees half a record), else to standard output.
record() {
    printf 'cwd %s\n' "$PWD"
    for a in "$@"; do
        printf 'arg %s\n' "$a"
    done
}
if [ -n "${KESTRIN_STANDIN_RECORD:-}" ]; then
    record "$@" >"$KESTRIN_STANDIN_RECORD.part" && mv "$KESTRIN_STANDIN_RECORD.part" "$KESTRIN_STANDIN_RECORD"
else
    record "$@"
fi
