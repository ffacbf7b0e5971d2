#!/bin/sh
# Runs a command inside a private D-Bus session with a throwaway gnome-keyring,
# unlocked with a test password, so Secret Service tests never touch the
# developer's own keyring.
#
#   tests/secrets/with-keyring.sh <command> [args...]
#
# The command sees VARNEL_TEST_KEYRING=1 (it runs under this wrapper) and
# VARNEL_TEST_KEYRING_PASSWORD (to unlock the login collection again after
# locking it). Its exit status is returned.
set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 <command> [args...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-keyring.sh: '$tool' not found; install the packages dbus and gnome-keyring" >&2
        exit 1
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"

# Every directory gnome-keyring looks at points into the scratch directory:
# with the developer's XDG_RUNTIME_DIR it would find the running daemon's control
# socket and talk to the real keyring instead of starting a private one. No
# display either, so an unlock prompt fails at once instead of waiting for a user.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    HOME="$scratch" \
    XDG_DATA_HOME="$scratch/.local/share" \
    XDG_CONFIG_HOME="$scratch/.config" \
    XDG_CACHE_HOME="$scratch/.cache" \
    XDG_RUNTIME_DIR="$scratch/run" \
    VARNEL_TEST_KEYRING_PASSWORD=pw \
    dbus-run-session -- sh -c '
        if ! printf %s "$VARNEL_TEST_KEYRING_PASSWORD" \
                | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
            echo "with-keyring.sh: gnome-keyring-daemon did not start" >&2
            exit 1
        fi
        export VARNEL_TEST_KEYRING=1
        exec "$@"
    ' with-keyring "$@" || status=$?
exit "$status"
