#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked gnome-keyring (Secret Service only), so tests
# never touch the user's keyring. Usage: with-keyring.sh program [args...]
# The daemon runs in the foreground, with its files in the scratch folder, and is ended with the command: a
# daemonised one can outlive a short session.
set -u
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring.XXXXXX") || exit 1
dbus-run-session -- sh -c '
    mkfifo "$0/ready" && mkdir -m 700 "$0/run" || exit 1
    printf "test" | XDG_DATA_HOME="$0" XDG_RUNTIME_DIR="$0/run" \
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$0/ready" &
    daemon=$!
    # The daemon closes its output once the Secret Service is up.
    cat "$0/ready" >/dev/null
    if ! kill -0 "$daemon" 2>/dev/null; then
        wait "$daemon"
        exit 1
    fi
    "$@"
    status=$?
    kill "$daemon"
    wait "$daemon"
    exit $status' "$keyring_home" "$@"
status=$?
rm -rf "$keyring_home"
exit $status
