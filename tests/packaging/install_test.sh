#!/bin/sh
# `cmake --install` of this build into a throwaway prefix: the tree is
# complete and valid, and the installed program finds its resources there,
# also after the whole tree has moved and when started through a symlink.
# The build's own program uses the copy staged beside it.
#   install_test.sh <build dir> <source dir> <application id> <uv bundled: yes|no>
#                   <the build's varnel-medical>
set -u
build=$1; source=$2; id=$3; uv=$4; built_program=$5
work=$(cd "$(mktemp -d)" && pwd -P)  # /proc/self/exe has no symlinks
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/common.sh"

staged=$(cd "$(dirname "$built_program")" && pwd -P)/resources
check "the build's program uses the resources staged beside it" \
    sh -c "[ \"\$('$built_program' --print-resource-dir)\" = '$staged' ]"
check "the staged engine sources are the source tree's" \
    sh -c "for f in main.py vad.py whisper_runner.py requirements.txt pyproject.toml; do
               cmp -s '$source/resources/sidecar-src/'\$f '$staged/sidecar-src/'\$f || exit 1; done"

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
