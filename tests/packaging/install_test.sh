#!/bin/sh
# `cmake --install` of this build into a throwaway prefix: the tree is
# complete and valid, and the installed program finds its resources there,
# also after the whole tree has moved and when started through a symlink.
#   install_test.sh <build dir> <source dir> <application id> <uv bundled: yes|no>
set -u
build=$1; source=$2; id=$3; uv=$4
work=$(cd "$(mktemp -d)" && pwd -P)  # /proc/self/exe has no symlinks
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/common.sh"

if ! cmake --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1; then
    cat "$work/install.log"; echo "FAILED - cmake --install"; exit 1
fi
check_tree "$work/usr" "$id" "$uv"
check "desktop entry runs varnel-medical and shows the app icon" \
    sh -c "grep -qx 'Exec=varnel-medical' '$work/usr/share/applications/$id.desktop' &&
           grep -qx 'Icon=$id' '$work/usr/share/applications/$id.desktop'"
check "metainfo launches the desktop entry" \
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$work/usr/share/metainfo/$id.metainfo.xml"
check "no path into the source resources is compiled in" \
    sh -c "! grep -q '$source/resources' '$work/usr/bin/varnel-medical'"

mv "$work/usr" "$work/moved"
check "a moved tree still finds its own resources" \
    sh -c "[ \"\$('$work/moved/bin/varnel-medical' --print-resource-dir)\" = '$work/moved/share/varnel-medical' ]"
mkdir "$work/elsewhere"
ln -s "$work/moved/bin/varnel-medical" "$work/elsewhere/varnel-medical"
check "started through a symlink, it looks beside the real program" \
    sh -c "[ \"\$('$work/elsewhere/varnel-medical' --print-resource-dir)\" = '$work/moved/share/varnel-medical' ]"
rm -rf "$work/moved/share/varnel-medical"
program=$work/moved/bin/varnel-medical
check "without its resources the lookup fails" sh -c "! '$program' --print-resource-dir >/dev/null 2>&1"
check "and says so in French" \
    sh -c "'$program' --print-resource-dir 2>&1 | grep -q 'dossier des ressources introuvable'"
finish
