#!/bin/sh
# CPack's .deb and .tar.gz of this build, in a throwaway folder: package
# fields and dependencies (each one known to apt, so that installing the .deb
# on a fresh Debian 12 pulls them), the paths inside, and the unpacked program
# finding its resources from wherever it was unpacked.
#   package_test.sh <build dir> <application id> <version> <uv bundled: yes|no>
set -u
build=$1; id=$2; version=$3; uv=$4
work=$(cd "$(mktemp -d)" && pwd -P)  # /proc/self/exe has no symlinks
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/common.sh"

if ! cpack --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"; echo "FAILED - cpack"; exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/out/varnel-medical_${version}_$arch.deb
archive=$work/out/varnel-medical_${version}_linux-$(uname -m).tar.gz
check "the .deb is named varnel-medical_<version>_<arch>.deb" [ -f "$deb" ]
check "the archive is named varnel-medical_<version>_linux-<arch>.tar.gz" [ -f "$archive" ]
if [ ! -f "$deb" ] || [ ! -f "$archive" ]; then ls -l "$work/out"; finish; exit 1; fi

# --- the .deb ---
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is varnel-medical" [ "$(field Package)" = varnel-medical ]
check "Version is $version" [ "$(field Version)" = "$version" ]
check "Architecture is $arch" [ "$(field Architecture)" = "$arch" ]
check "Maintainer is set" [ -n "$(field Maintainer)" ]
check "Description is the product's" sh -c "dpkg-deb -f '$deb' Description | head -1 | grep -q 'assistant de transcription pour cabinet de médecine générale'"
depends=$(field Depends)
echo "# Depends: $depends"
echo "# Recommends: $(field Recommends)"
has_dependency() { echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -q "^$1"; }
libraries="libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libportaudio2 libssl3 libcurl4 libarchive13 libglib2.0-0 libspdlog1.10 libfmt9 libc6 libstdc++6"
for library in $libraries; do
    check "depends on $library" has_dependency "$library"
done
if [ "$uv" = yes ]; then
    check "no system Python needed with a bundled uv" sh -c "! echo '$depends' | grep -q python3"
else
    check "depends on python3 (>= 3.11)" has_dependency 'python3 (>= 3\.11)'
    check "depends on python3-venv" has_dependency python3-venv
fi
# Every name in Depends and Recommends (each alternative) is a package apt
# knows, as a package or as a name that some package provides
# (libspdlog1.10-fmt9). Real packages in one apt-cache call: each call reads
# the whole cache.
names=$( (field Depends; echo ','; field Recommends) | tr ',|' '\n\n' |
         sed 's/([^)]*)//; s/:any//; s/^ *//; s/ *$//' | grep -v '^$' | sort -u)
# shellcheck disable=SC2086 # one argument per name
apt-cache show --no-all-versions $names 2>/dev/null | sed -n 's/^Package: //p' >"$work/known"
known() {  # a package, or a purely virtual name some package provides
    grep -qx "$1" "$work/known" ||
        apt-cache showpkg "$1" 2>/dev/null | sed -n '/^Reverse Provides:/,$p' | tail -n +2 | grep -q .
}
# Without package lists (apt-get update never ran) apt knows only what is
# installed here: the others cannot be checked then, and are named.
if ls /var/lib/apt/lists/ 2>/dev/null | grep -q '_Packages'; then lists=yes; else lists=no; fi
for name in $names; do
    if [ "$lists" = no ] && ! known "$name"; then
        echo "skip - apt knows $name (no package lists: run apt-get update)"
        continue
    fi
    check "apt knows $name" known "$name"
done

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/paths"
for path in ./usr/bin/varnel-medical ./usr/bin/varnel-cli ./usr/share/varnel-medical/sidecar-src/main.py \
            "./usr/share/applications/$id.desktop" "./usr/share/metainfo/$id.metainfo.xml" \
            "./usr/share/icons/hicolor/scalable/apps/$id.svg" "./usr/share/icons/hicolor/256x256/apps/$id.png" \
            ./usr/share/varnel-medical/legal/affichette-patient.html \
            ./usr/share/varnel-medical/legal/registre-traitement.html ./usr/share/varnel-medical/legal/aipd.html; do
    check "the .deb holds $path" grep -qx "$path" "$work/paths"
done
check "the .deb puts nothing outside /usr" sh -c "! grep -v '^\./usr/' '$work/paths' | grep -vqx './'"
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root/usr" "$id" "$uv"
check "programs are stripped" sh -c "file -L '$work/root/usr/bin/varnel-medical' | grep -q ', stripped'"

# --- the archive ---
tar -tzf "$archive" >"$work/entries"
check "the archive has bin/ and share/ at its top, nothing else" \
    sh -c "! sed 's|^\./||' '$work/entries' | grep -v '^$' | grep -vqE '^(bin|share)(/|$)'"
mkdir -p "$work/updates/versions/$version"
tar -xzf "$archive" -C "$work/updates/versions/$version"
check_tree "$work/updates/versions/$version" "$id" "$uv"
finish
