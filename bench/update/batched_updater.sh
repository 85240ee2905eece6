#!/usr/bin/env bash
# The batched peer of update-driver: the same update as shell_updater.sh, but with a fixed number
# of processes whatever the number of files, so many small files measure the transfers and the
# disk rather than process start-ups.
#   bench/update/batched_updater.sh APPDIR URL
# One curl fetches the list and its signature; one minisign -V checks it, and its trusted comment
# must name the list and be signed no earlier than the installed record; one curl -K fetches
# every file over one connection; one b2sum -c checks them all against the list; per target
# folder, one cp copies that folder's files into a temporary folder beside them and, after one
# sync -f of the whole file system, one mv --backup moves them into place (the old file becomes
# NAME.bak by a rename); last the list and its signature are renamed into place as the record.
# About 20 processes in all. Prints "updated" or "up to date"; exits non-zero, with nothing
# installed, when a file fails its check. Names are plain ASCII (the benchmark's releases).
set -euo pipefail
app="${1:?usage: batched_updater.sh APPDIR URL}"
url="${2:?usage: batched_updater.sh APPDIR URL}"
app="${app%/}"
[ "${url: -1}" = / ] || url="$url/"
upd="$app/update"
[ -d "$upd" ] || { echo "no update folder" >&2; exit 1; }

# KEY of SECTION in FILE, the first one only: the rest of the file is not read.
ini_value() { # FILE SECTION KEY
  awk -F= -v s="[$2]" -v k="$3" '
    { sub(/\r$/, "") }
    /^\[/ { if (in_s) exit; in_s = ($0 == s); next }
    in_s && $1 == k { sub(/^[^=]*=/, ""); print; exit }' "$1"
}

# "Y-M-D[ h:m:s]" as a number that orders like the time, without a process.
stamp_of() {
  local d=${1%% *} t="" y m day hh=0 mm=0 ss=0
  [[ "$1" == *" "* ]] && t=${1#* }
  IFS=- read -r y m day <<<"$d"
  [ -n "$t" ] && IFS=: read -r hh mm ss <<<"$t"
  printf '%04d%02d%02d%02d%02d%02d' "$((10#$y))" "$((10#$m))" "$((10#$day))" "$((10#${hh:-0}))" \
    "$((10#${mm:-0}))" "$((10#${ss:-0}))"
}

# The signed time of a trusted comment "timestamp:T<TAB>file:NAME".
comment_field() { # COMMENT FIELD
  local f
  IFS=$'\t' read -ra fields <<<"$1"
  for f in "${fields[@]}"; do
    [ "${f%%:*}" = "$2" ] && { echo "${f#*:}"; return; }
  done
}

zerv="$(awk -F= '{ sub(/\r$/, "") } $1 == "SubSys" { s = substr($0, 8) } $1 == "PublisherKey" { k = substr($0, 14) }
  END { print s; print k }' "$app/zerv.ini")"
subsys=${zerv%%$'\n'*}
key=${zerv#*$'\n'}
[ -n "$key" ] || { echo "no publisher key" >&2; exit 1; }

list="$upd/temp_update.ini"
curl -sSf -o "$list" "$url$subsys.htm" -o "$list.minisig" "$url$subsys.htm.minisig"
verified="$(minisign -V -P "$key" -m "$list" -x "$list.minisig")"
comment=""
while IFS= read -r line; do
  [[ "$line" == "Trusted comment: "* ]] && comment=${line#Trusted comment: }
done <<<"$verified"
[ "$(comment_field "$comment" file)" = "$subsys.htm" ] || { echo "the signature names another list" >&2; exit 1; }
signed="$(comment_field "$comment" timestamp)"
if [ -f "$upd/update.ini.minisig" ]; then
  while IFS= read -r line; do
    if [[ "$line" == "trusted comment: "* ]]; then
      before="$(comment_field "${line#trusted comment: }" timestamp)"
      [ "${signed:-0}" -ge "${before:-0}" ] || { echo "the list was signed before the installed one" >&2; exit 1; }
    fi
  done <"$upd/update.ini.minisig"
fi

installed=1900-1-1
[ -f "$upd/update.ini" ] && installed="$(ini_value "$upd/update.ini" melvora.exe datetime)"
offered="$(ini_value "$list" melvora.exe datetime)"
if [ "$(stamp_of "$offered")" -le "$(stamp_of "${installed:-1900-1-1}")" ]; then
  echo "up to date"
  exit 0
fi

# From the list, in one pass: the check file for b2sum, curl's config, and per target folder
# (its index in .folders) the names of its files, one a line.
tmp=".upd-batch.$$"
rm -f "$upd"/.batch.*
tr -d '\r' <"$list" | awk -F= -v upd="$upd" -v url="$url" '
  function flush() {
    if (n == "") return
    print h "  " n >(upd "/.batch.b2")
    printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", url, n, upd, n >(upd "/.batch.curl")
    dir = n; base = n
    if (sub(/\/[^\/]*$/, "", dir)) sub(/^.*\//, "", base); else dir = "."
    if (!(dir in idx)) { idx[dir] = nf++; print dir >(upd "/.batch.folders") }
    print base >(upd "/.batch.names." idx[dir])
  }
  /^\[/ { flush(); n = substr($0, 2, length($0) - 2); gsub(/\\/, "/", n); h = ""; next }
  $1 == "blake2b" { h = $2 }
  END { flush() }'
mapfile -t folders <"$upd/.batch.folders"

curl -sSf --create-dirs -K "$upd/.batch.curl"
(cd "$upd" && b2sum -l 256 --quiet -c .batch.b2) >/dev/null || { echo "a file does not match the list" >&2; exit 1; }

# The new files beside their targets, on disk before any of them is renamed in.
temps=()
for f in "${folders[@]}"; do temps+=("$app/$f/$tmp"); done
mkdir -p "${temps[@]}"
for i in "${!folders[@]}"; do
  (cd "$upd/${folders[i]}" && xargs -d '\n' cp -t "$app/${folders[i]}/$tmp" --) <"$upd/.batch.names.$i"
done
sync -f "$app"
for f in "${folders[@]}"; do
  (cd "$app/$f/$tmp" && shopt -s dotglob && mv -f --backup=simple --suffix=.bak -t .. -- *)
done

mv -f "$list.minisig" "$upd/update.ini.minisig"
mv -f "$list" "$upd/update.ini"
rm -rf "${temps[@]}" "$upd"/.batch.*
echo "updated"
