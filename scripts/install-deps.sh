#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: packages already present are not asked for again.
# `scripts/install-deps.sh fuzz` adds what bench/fuzz.sh needs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libasio-dev libboost-dev
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libsecret-1-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev libglib2.0-bin
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # The window under a virtual display, driven through WebKitWebDriver.
  xvfb xauth webkit2gtk-driver
  # Printed documents are read back from their PDF in the window tests.
  poppler-utils
  # A real Secret Service for the tests that talk to one.
  gnome-keyring dbus dbus-bin libsecret-tools
  # The speech engine's tests and the scripted engine, and the venv the
  # installer builds without uv.
  python3 python3-numpy python3-venv

  # Self-signed certificates for the HTTPS test server; curl for the
  # request-overhead benchmark.
  openssl curl
  # The microphone through PortAudio, and a PulseAudio null-sink microphone
  # fed with French speech for the recording tests.
  portaudio19-dev pulseaudio pulseaudio-utils libasound2-plugins espeak-ng sox
  # Signed updates: Ed25519 checks through libsodium; Debian's minisign makes
  # the tests' key pairs. xclip reads the clipboard back in the window tests.
  libsodium-dev minisign xclip
  # How guessable a backup's recovery passphrase is.
  libzxcvbn-dev
  # Update packages are unpacked with libarchive.
  libarchive-dev
  # Packaging: the .deb's library dependencies, and checks of the desktop
  # entry and the AppStream metadata.
  dpkg-dev file desktop-file-utils appstream
  # The application icon, rendered from its SVG at build time.
  librsvg2-bin
)

# The fuzz targets: libFuzzer and the sanitizers of Debian 12's clang 16 (its
# clang 14 cannot compile libstdc++'s <expected>).
if [[ ${1:-} == fuzz ]]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# Node.js may come from elsewhere than Debian (a newer build): only ask for
# Debian's when there is none at all.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installation des paquets manquants : ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# Another apt-get or an unattended upgrade may hold the package locks (a
# fresh machine often runs one at boot): wait for it rather than fail.
# DPkg::Lock::Timeout makes apt wait for the dpkg lock itself; the package
# lists' lock taken by "update" has no such setting, so a refusal for a held
# lock is tried again, for as long.
lock_wait=300
apt_get() {
  local deadline=$((SECONDS + lock_wait)) errors
  errors=$(mktemp)
  while true; do
    if "${sudo_cmd[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o "DPkg::Lock::Timeout=${lock_wait}" "$@" 2>"$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 0
    fi
    cat "$errors" >&2
    if ! grep -q "Could not get lock" "$errors" || ((SECONDS >= deadline)); then
      rm -f "$errors"
      return 1
    fi
    echo "Un autre gestionnaire de paquets tient le verrou : nouvel essai dans 5 s…" >&2
    sleep 5
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
