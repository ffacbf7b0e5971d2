#!/usr/bin/env bash
# Builds the release packages: a .deb for Debian 12 and a relocatable
# .tar.gz of the same tree (bin/, share/), and prints their paths.
# Extra arguments go to the CMake configure step, for example
#   scripts/package.sh -DVARNEL_BUNDLED_UV=/path/to/uv
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
out=$build/packages
scripts/install-deps.sh
cmake --preset release "$@"
# The WebDriver automation opens a remote-control port: never in a package.
if grep -q '^VARNEL_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "refus : VARNEL_AUTOMATION est activé dans $build ; un paquet ne doit pas le contenir" >&2
  exit 1
fi
# Only what the packages hold.
cmake --build --preset release --target varnel-medical varnel-cli varnel_icons
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
echo
echo "Paquets :"
find "$PWD/$out" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.gz' \) | sort
