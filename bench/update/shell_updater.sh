#!/usr/bin/env bash
# The peer of update-driver: the same update done the way a careful shell script would, with
# curl, minisign, b2sum, cp, sync and mv.
#   bench/update/shell_updater.sh APPDIR URL
# Reads SubSys and PublisherKey from APPDIR/zerv.ini, fetches URL/SUBSYS.htm; when the list's
# "melvora.exe" stamp is later than the one in APPDIR/update/update.ini, fetches every listed
# file into APPDIR/update/ over one connection, verifies each, backs each installed file up to
# NAME.bak, copies the fetched files in beside their targets, makes them durable, renames them
# into place, and last keeps the list as the new record. A signed list (SUBSYS.htm.minisig) is
# verified once and each file checked against its size and BLAKE2b-256 in the list; without one,
# each file is verified against its own NAME.minisig. Prints "updated" or "up to date"; exits
# non-zero, with nothing installed, when any file fails.
# Names are plain ASCII here (the benchmark's releases); the list is read with awk.
set -euo pipefail
app="${1:?usage: shell_updater.sh APPDIR URL}"
url="${2:?usage: shell_updater.sh APPDIR URL}"
app="${app%/}"
[ "${url: -1}" = / ] || url="$url/"
upd="$app/update"
[ -d "$upd" ] || { echo "no update folder" >&2; exit 1; }

ini_value() { # FILE SECTION KEY
  awk -F= -v s="[$2]" -v k="$3" '
    { sub(/\r$/, "") }
    /^\[/ { in_s = ($0 == s); next }
    in_s && $1 == k { sub(/^[^=]*=/, ""); print; exit }' "$1"
}

subsys="$(ini_value "$app/zerv.ini" zerv SubSys)"
key="$(ini_value "$app/zerv.ini" zerv PublisherKey)"
[ -n "$key" ] || { echo "no publisher key" >&2; exit 1; }

list="$upd/temp_update.ini"
curl -sSf -o "$list" "$url$subsys.htm"
signed_list=0
if curl -sf -o "$list.minisig" "$url$subsys.htm.minisig"; then
  minisign -Vq -P "$key" -m "$list" -x "$list.minisig"
  signed_list=1
fi

stamp_of() { date -d "$1" +%s; }
installed=1900-1-1
[ -f "$upd/update.ini" ] && installed="$(ini_value "$upd/update.ini" melvora.exe datetime)"
offered="$(ini_value "$list" melvora.exe datetime)"
if [ "$(stamp_of "$offered")" -le "$(stamp_of "${installed:-1900-1-1}")" ]; then
  echo "up to date"
  exit 0
fi

# NAME SIZE BLAKE2B per listed file, "\" between folders turned into "/".
tr -d '\r' <"$list" | awk -F= '
  /^\[/ { if (n != "") print n, sz, h; n = substr($0, 2, length($0) - 2); gsub(/\\/, "/", n); sz = ""; h = ""; next }
  $1 == "size" { sz = $2 } $1 == "blake2b" { h = $2 }
  END { if (n != "") print n, sz, h }' >"$upd/.files"
mapfile -t names < <(cut -d' ' -f1 "$upd/.files")

# Every file (and its signature, without a signed list) over one kept connection.
{
  for n in "${names[@]}"; do
    printf 'url = "%s"\noutput = "%s"\n' "$url$n" "$upd/$n"
    [ "$signed_list" = 1 ] || printf 'url = "%s"\noutput = "%s"\n' "$url$n.minisig" "$upd/$n.minisig"
  done
} >"$upd/.curl"
curl -sSf --create-dirs -K "$upd/.curl"

if [ "$signed_list" = 1 ]; then
  # b2sum prints "HASH  NAME", stat "NAME SIZE"; the list says "NAME SIZE HASH".
  in_upd() { (cd "$upd" && printf '%s\0' "${names[@]}" | xargs -0 "$@"); }
  in_upd b2sum -l 256 | awk '{ print $2, $1 }' | sort >"$upd/.got"
  awk '{ print $1, $3 }' "$upd/.files" | sort | cmp -s - "$upd/.got" || { echo "a file does not match the list" >&2; exit 1; }
  in_upd stat -c '%n %s' | sort >"$upd/.got"
  awk '{ print $1, $2 }' "$upd/.files" | sort | cmp -s - "$upd/.got" || { echo "a file has the wrong size" >&2; exit 1; }
else
  for n in "${names[@]}"; do
    minisign -Vq -P "$key" -m "$upd/$n" -x "$upd/$n.minisig"
  done
fi

# Backups, then the new files beside their targets; all of them durable before any rename, the
# folders after.
durable=()
declare -A folders=()
for n in "${names[@]}"; do
  folder="$app"
  [[ "$n" == */* ]] && folder="$app/${n%/*}"
  [ -d "$folder" ] || mkdir -p "$folder"
  folders["$folder"]=1
  if [ -f "$app/$n" ]; then
    cp -f "$app/$n" "$app/$n.bak"
    durable+=("$app/$n.bak")
  fi
  cp -f "$upd/$n" "$app/$n.new"
  durable+=("$app/$n.new")
done
printf '%s\0' "${durable[@]}" | xargs -0 sync
for n in "${names[@]}"; do
  mv -f "$app/$n.new" "$app/$n"
done
sync "${!folders[@]}"

cp -f "$list" "$upd/update.ini.new"
sync "$upd/update.ini.new"
mv -f "$upd/update.ini.new" "$upd/update.ini"
sync "$upd"
rm -f "$upd/.files" "$upd/.curl" "$upd/.got"
echo "updated"
