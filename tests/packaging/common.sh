# Shared by the packaging tests: a counter of checks, and the tree checks
# that the installed prefix, the .deb and the archive all have to pass.
passed=0
failed=0

check() {  # check <description> <command...>
    description=$1; shift
    if "$@"; then echo "ok - $description"; passed=$((passed + 1));
    else echo "FAILED - $description"; failed=$((failed + 1)); fi
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# check_tree <prefix> <application id> <uv bundled: yes|no>
check_tree() {
    tree=$1; id=$2; uv=$3
    for file in bin/varnel-medical bin/varnel-cli \
                share/varnel-medical/sidecar-src/main.py share/varnel-medical/sidecar-src/vad.py \
                share/varnel-medical/sidecar-src/whisper_runner.py \
                share/varnel-medical/sidecar-src/requirements.txt \
                share/varnel-medical/sidecar-src/pyproject.toml \
                share/varnel-medical/selftest/selftest-fr.wav \
                share/varnel-medical/selftest/selftest-fr.txt \
                share/varnel-medical/legal/affichette-patient.html \
                share/varnel-medical/legal/registre-traitement.html \
                share/varnel-medical/legal/aipd.html \
                "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" \
                "share/icons/hicolor/scalable/apps/$id.svg"; do
        check "has $file" [ -s "$tree/$file" ]
    done
    for size in 48 128 256; do
        check "has a ${size}px icon" sh -c "file '$tree/share/icons/hicolor/${size}x${size}/apps/$id.png' | grep -q 'PNG image data, $size x $size'"
    done
    check "programs are executable" sh -c "[ -x '$tree/bin/varnel-medical' ] && [ -x '$tree/bin/varnel-cli' ]"
    check "no Python caches" [ -z "$(find "$tree" -name __pycache__ -o -name '*.pyc')" ]
    check "engine sources are exactly the five files" \
        [ "$(ls -A "$tree/share/varnel-medical/sidecar-src" | wc -l)" -eq 5 ]
    if [ "$uv" = yes ]; then
        check "bundled uv is shipped and executable" [ -x "$tree/share/varnel-medical/uv" ]
    else
        check "no uv without one given to the build" [ ! -e "$tree/share/varnel-medical/uv" ]
    fi
    check "desktop entry is valid" desktop-file-validate "$tree/share/applications/$id.desktop"
    check "AppStream metadata is valid" \
        appstreamcli validate --no-net --pedantic "$tree/share/metainfo/$id.metainfo.xml"
    check "the program finds its resources in the tree" \
        sh -c "[ \"\$('$tree/bin/varnel-medical' --print-resource-dir)\" = '$tree/share/varnel-medical' ]"
}
