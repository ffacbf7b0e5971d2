#!/usr/bin/env bash
# Signs a release package and writes the update manifest the app reads
# (`latest.json` under /api/updater/ on the update server).
#   scripts/publish-release.sh <paquet.tar.gz> <version> <plateforme> <clé secrète minisign> <URL du paquet> <dossier de sortie> [notes]
# The signature's trusted comment names the version and the platform: the
# app refuses a package whose signature names another release, so a signed
# package cannot be served again as another version. It also says until when
# the release may be offered (`expires:`, 30 days ahead, or
# VARNEL_SIGNATURE_DAYS): past that date the app refuses it, so a server cannot
# keep offering an old release once a newer one exists. Publish again (the
# same package, signed anew) before that date.
# Writes <dossier>/latest.json and <dossier>/<paquet>.minisig. minisign asks
# for the key's password on the terminal when it has one.
set -euo pipefail

if [ $# -lt 6 ]; then
  sed -n '4p' "$0" | sed 's/^# *//' >&2
  exit 2
fi
package=$1 version=$2 platform=$3 secret_key=$4 url=$5 out=$6 notes=${7:-}

case "$version" in *[!0-9A-Za-z.+-]*|'') echo "version invalide : $version" >&2; exit 2 ;; esac
case "$platform" in *[!0-9a-z_-]*|'') echo "plateforme invalide : $platform" >&2; exit 2 ;; esac
case "$url" in https://*) ;; *) echo "l'adresse du paquet doit être en https : $url" >&2; exit 2 ;; esac
[ -f "$package" ] || { echo "paquet introuvable : $package" >&2; exit 2; }
days=${VARNEL_SIGNATURE_DAYS:-30}
case "$days" in *[!0-9]*|''|0) echo "durée de validité invalide : $days" >&2; exit 2 ;; esac
expires=$(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%SZ)

mkdir -p "$out"
name=$(basename "$package")
signature=$out/$name.minisig
minisign -S -s "$secret_key" -m "$package" -x "$signature" \
  -t "timestamp:$(date +%s) file:$name version:$version platform:$platform expires:$expires"

# JSON strings through jq-free escaping: only the notes are free text.
json_string() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//$'\n'/\\n}
  text=${text//$'\t'/\\t}
  text=${text//$'\r'/\\r}
  printf '"%s"' "$text"
}

{
  printf '{"version": %s, "notes": %s, "pub_date": %s,\n' \
    "$(json_string "$version")" "$(json_string "$notes")" "$(json_string "$(date -u +%Y-%m-%dT%H:%M:%SZ)")"
  printf ' "platforms": {%s: {"url": %s, "signature": %s}}}\n' \
    "$(json_string "$platform")" "$(json_string "$url")" "$(json_string "$(base64 -w0 "$signature")")"
} >"$out/latest.json.tmp"
mv "$out/latest.json.tmp" "$out/latest.json"
echo "$out/latest.json"
