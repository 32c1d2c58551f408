#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked gnome-keyring (Secret Service only), so tests
# never touch the user's keyring. Usage: with-keyring.sh program [args...]
set -u
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring.XXXXXX") || exit 1
dbus-run-session -- sh -c '
    printf "test" | XDG_DATA_HOME="$0" gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    exec "$@"' "$keyring_home" "$@"
status=$?
rm -rf "$keyring_home"
exit $status
