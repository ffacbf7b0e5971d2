#!/bin/sh
# The real varnel-medical binary, started as a doctor would start it, against
# the (throwaway) session keyring: first start, second start, and the fatal
# paths that must stop it with a clear message before anything is shown.
#   program_test.sh <path to varnel-medical>     (run under with-keyring.sh)
set -u
program=$1
# The wrapper points XDG_DATA_HOME into its scratch folder; use the HOME layout.
unset XDG_DATA_HOME
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
failures=0

check() {  # check <description> <condition...>
    description=$1; shift
    if "$@"; then echo "ok - $description"; else echo "FAILED - $description"; failures=$((failures + 1)); fi
}

HOME=$home "$program" >"$home/first.log" 2>&1
check "first start exits 0" [ $? -eq 0 ]
check "first start creates the database" [ -s "$home/.local/share/VarnelMedical/varnel.db" ]
check "first start logs the opened database" grep -q "DB ouverte et migrations appliquées" "$home/first.log"
check "database key is in the keyring" sh -c 'secret-tool lookup service VarnelMedical account sqlcipher_db_key | wc -c | grep -qx 32'
check "audio key is in the keyring" sh -c 'secret-tool lookup service VarnelMedical account audio_encryption_key | wc -c | grep -qx 32'

HOME=$home VARNEL_LOG=warn "$program" >"$home/second.log" 2>&1
check "second start with the same keys exits 0" [ $? -eq 0 ]
check "VARNEL_LOG=warn hides info lines" sh -c "! grep -q ' info ' '$home/second.log'"

env -u HOME -u XDG_DATA_HOME "$program" >"$home/nohome.log" 2>&1
check "missing HOME stops with status 1" [ $? -eq 1 ]
check "missing HOME says why" grep -q "impossible de déterminer le répertoire de données" "$home/nohome.log"

# Another database key in the keyring: the existing database must not open,
# and must not be replaced.
printf 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' | secret-tool store --label=test service VarnelMedical account sqlcipher_db_key
before=$(md5sum <"$home/.local/share/VarnelMedical/varnel.db")
HOME=$home "$program" >"$home/wrongkey.log" 2>&1
check "wrong database key stops with status 1" [ $? -eq 1 ]
check "wrong database key says why" grep -q "impossible d'ouvrir la base de données" "$home/wrongkey.log"
check "wrong database key leaves the file untouched" [ "$before" = "$(md5sum <"$home/.local/share/VarnelMedical/varnel.db")" ]

echo "$((13 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
