#!/bin/sh
# The real varnel-medical binary, started as a doctor would start it, against
# the (throwaway) session keyring and a virtual display: first start, a second
# launch while it runs, and the fatal paths that must stop it with a clear
# message before any window.
#   program_test.sh <path to varnel-medical>   (under with-keyring.sh and xvfb-run)
set -u
program=$1
# The wrapper points XDG_DATA_HOME into its scratch folder; use the HOME layout.
unset XDG_DATA_HOME
home=$(mktemp -d)
holder=
trap 'kill $first $holder 2>/dev/null; rm -rf "$home"' EXIT
database=$home/.local/share/VarnelMedical/varnel.db
passed=0
failed=0

check() {  # check <description> <command...>
    [ -n "${VARNEL_TEST_TRACE:-}" ] && date +%T.%N >&2
    description=$1; shift
    if "$@"; then echo "ok - $description"; passed=$((passed + 1));
    else echo "FAILED - $description"; failed=$((failed + 1)); fi
}

wait_for_line() {  # wait_for_line <file> <text>: up to 20 s
    for _ in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

# A practice session with a shared group: umask 002. A database backup and
# an audio folder left readable by an earlier version must be tightened too.
data=$home/.local/share/VarnelMedical
mkdir -p "$data/audio"
(umask 002; echo sealed >"$data/audio/earlier.enc"; echo copy >"$data/varnel.db.bak-20260101-000000.db")
chmod 775 "$data" "$data/audio"
# This version as a freshly installed update, on trial until it got to its window.
version=$("$program" --version)
mkdir -p "$data/updates"
echo "$version 1" >"$data/updates/pending"
(umask 002; HOME=$home exec "$program") >"$home/first.log" 2>&1 &
first=$!
check "first start reaches the window" wait_for_line "$home/first.log" "état de l'application prêt"
check "first start creates the database" [ -s "$database" ]
check "database key is in the keyring" sh -c 'secret-tool lookup service VarnelMedical account sqlcipher_db_key | wc -c | grep -qx 32'
check "audio key is in the keyring" sh -c 'secret-tool lookup service VarnelMedical account audio_encryption_key | wc -c | grep -qx 32'

check "data folder holds nothing readable by group or others" \
    sh -c "[ -z \"\$(find '$data' ! -type l -perm /077)\" ]"
wait_for_gone() {  # wait_for_gone <file>: up to 20 s
    for _ in $(seq 1 200); do [ -e "$1" ] || return 0; sleep 0.1; done
    return 1
}
check "a started version is no longer on trial" wait_for_gone "$data/updates/pending"
check "data folder is 0700" sh -c "[ \"\$(stat -c %a '$data')\" = 700 ]"

# A second launch hands over to the running one and never opens the database.
HOME=$home timeout 20 "$program" >"$home/second.log" 2>&1
check "second launch exits 0" [ $? -eq 0 ]
check "second launch does not open the database" sh -c "! grep -q 'DB ouverte' '$home/second.log'"
check "first instance still runs" kill -0 $first

# A launch stopped before this copy's own start-up ran (another copy runs,
# no display, the data folder held) is no failed start of an update on
# trial, however many there are.
echo "$version 1" >"$data/updates/pending"
HOME=$home timeout 20 "$program" >"$home/second-on-trial.log" 2>&1
check "a second launch is not counted as a start on trial" grep -qx "$version 1" "$data/updates/pending"

# SIGTERM (the session ending) closes in order: the database is closed while
# the single-instance name is still held, then the process ends by itself.
kill -TERM $first; wait $first
check "SIGTERM exits with status 0" [ $? -eq 0 ]
check "SIGTERM closes the database" grep -q "base de données fermée" "$home/first.log"

# No display at all: a French message and a log line, status 1.
env -u DISPLAY -u WAYLAND_DISPLAY HOME=$home "$program" >"$home/nodisplay.log" 2>&1
check "no display stops with status 1" [ $? -eq 1 ]
check "no display says why in French" grep -q "aucun affichage graphique disponible" "$home/nodisplay.log"
check "no display is logged" grep -q "error.*démarrage impossible" "$home/nodisplay.log"
for _ in 1 2 3; do env -u DISPLAY -u WAYLAND_DISPLAY HOME=$home "$program" >/dev/null 2>&1; done
check "starts without a display are not counted as starts on trial" grep -qx "$version 1" "$data/updates/pending"
(exec 9>"$data/.varnel.lock"; flock 9; echo held >"$home/held"; exec sleep 120) &
holder=$!
check "data folder held by another process" wait_for_line "$home/held" held
HOME=$home timeout 20 "$program" >"$home/held.log" 2>&1
check "a start while the data folder is held stops with status 1" [ $? -eq 1 ]
check "a start while the data folder is held says why" grep -q "déjà en cours d'utilisation" "$home/held.log"
check "a start while the data folder is held is not counted" grep -qx "$version 1" "$data/updates/pending"
kill $holder; wait $holder 2>/dev/null
rm -f "$data/updates/pending"

# The data folder's name taken by a file: French, with the path.
filehome=$(mktemp -d)
mkdir -p "$filehome/.local/share"
echo x >"$filehome/.local/share/VarnelMedical"
HOME=$filehome timeout 20 "$program" >"$home/datafile.log" 2>&1
check "data folder as a file stops with status 1" [ $? -eq 1 ]
check "data folder as a file names the folder in French" \
    grep -q "impossible d'utiliser le dossier de données $filehome/.local/share/VarnelMedical" "$home/datafile.log"
check "data folder as a file says why in French" grep -q "un fichier porte ce nom à la place du dossier" "$home/datafile.log"
rm -rf "$filehome"

env -u HOME "$program" >"$home/nohome.log" 2>&1
check "missing HOME stops with status 1" [ $? -eq 1 ]
check "missing HOME says why" grep -q "impossible de déterminer le répertoire de données" "$home/nohome.log"

# Another database key in the keyring: the existing database must not open,
# and must not be replaced.
printf 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' | secret-tool store --label=test service VarnelMedical account sqlcipher_db_key
before=$(md5sum <"$database")
HOME=$home timeout 20 "$program" >"$home/wrongkey.log" 2>&1
check "wrong database key stops with status 1" [ $? -eq 1 ]
check "wrong database key says why" grep -q "impossible d'ouvrir la base de données" "$home/wrongkey.log"
check "wrong database key leaves the file untouched" [ "$before" = "$(md5sum <"$database")" ]

# A failure explains itself: every program log goes into the test output.
if [ "$failed" -ne 0 ]; then
    for log in "$home"/*.log; do echo "----- $log"; cat "$log"; done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
