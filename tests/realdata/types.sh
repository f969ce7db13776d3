#!/usr/bin/env bash
# How well real files find their type folder: the selection of real files
# realdata.sh uses (from /usr/share), tidied with type_first, each file's
# planned folder compared with what `file --mime-type` says of its content.
#   unsorted  files planned into Unsorted/ (or left unmatched) although
#             file(1) knows their type (goal: under 10 %)
#   wrong     files planned into a type folder other than the one their
#             type belongs in (goal: at most 1 %)
# Files whose type file(1) only knows as plain data or text without a kind
# are counted apart.
#
# Usage: types.sh PATH_TO_LARKSPUR
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8

bin=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspur-types.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME/.larkspur"
printf 'tidy_mode = "type_first"\nfolder_locale = "en"\n' >"$HOME/.larkspur/config.toml"
root="$work/Downloads"
mkdir -p "$root"

select_files() {
  local every=$1
  shift
  find "$@" -type f -size -4M 2>/dev/null | LC_ALL=C sort | awk -v n="$every" 'NR % n == 0'
}
i=0
while IFS= read -r f; do
  name=${f##*/}
  dest="$root/$name"
  [[ -e $dest ]] && dest="$root/$i-$name"
  cp -p "$f" "$dest"
  i=$((i + 1))
done < <(
  select_files 5 /usr/share/doc
  select_files 5 /usr/share/icons
  select_files 8 /usr/share/locale
  select_files 1 /usr/share/fonts /usr/share/javascript /usr/share/pixmaps
  select_files 60 /usr/share/man
  select_files 3 /usr/include
  find /usr/lib/python3* -maxdepth 1 -type f -name '*.py' 2>/dev/null | LC_ALL=C sort | awk 'NR % 4 == 0'
)

"$bin" --tidy "$root" --json >"$work/plan.json"
# source <TAB> first segment of the target (or "-" when unmatched).
python3 - "$work/plan.json" >"$work/targets.tsv" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1]))
ops = (plan.get("plan") or {}).get("operations") or []
target = {op["sourceRel"]: op["targetRel"].split("/")[0] for op in ops if "/" in op["targetRel"]}
for f in plan.get("files") or []:
    if f.get("isDir"):
        continue
    print(f"{f['relativePath']}\t{target.get(f['relativePath'], '-')}")
PY

# The type folder a MIME type belongs in, "?" when file(1) tells no kind.
folder_of() {
  case $1 in
  inode/x-empty | application/octet-stream | text/plain) echo "?" ;;
  image/*) echo Images ;;
  audio/*) echo Audio ;;
  video/*) echo Videos ;;
  font/* | application/vnd.ms-opentype | application/x-font-*) echo Fonts ;;
  text/html | application/xhtml+xml) echo "Web Pages" ;;
  application/json | application/xml | text/xml | text/csv | application/x-sqlite3) echo "Data Files" ;;
  application/gzip | application/zip | application/x-xz | application/x-bzip2 | application/zstd | \
    application/x-7z-compressed | application/x-tar | application/x-rar) echo Archives ;;
  application/pdf | application/postscript | application/msword | application/vnd.*document* | \
    text/troff | text/rtf | text/markdown) echo Documents ;;
  text/x-c | text/x-c++ | text/x-script.python | text/x-python | text/x-shellscript | \
    application/javascript | text/javascript | text/x-perl | text/x-makefile | text/x-java | \
    text/x-ruby | text/x-lisp | text/x-tcl | text/x-asm) echo "Source Code" ;;
  application/pgp-keys | application/x-x509-ca-cert | application/x-pem-file) echo "Keys & Certificates" ;;
  *) echo "?" ;;
  esac
}

total=0 known=0 unsorted=0 wrong=0
declare -A wrong_kinds=() unsorted_kinds=()
while IFS=$'\t' read -r rel seg; do
  total=$((total + 1))
  mime=$(file -b --mime-type "$root/$rel")
  want=$(folder_of "$mime")
  [[ $want == "?" ]] && continue
  known=$((known + 1))
  if [[ $seg == - || $seg == Unsorted ]]; then
    unsorted=$((unsorted + 1))
    unsorted_kinds["$mime ${rel##*.}"]=$((${unsorted_kinds["$mime ${rel##*.}"]:-0} + 1))
  elif [[ $seg != "$want" ]]; then
    # Documents hold plain texts of every kind; a text typed as a kind of
    # its own in Documents is not wrong.
    [[ $seg == Documents && $mime == text/* ]] && continue
    wrong=$((wrong + 1))
    wrong_kinds["$mime -> $seg (.${rel##*.})"]=$((${wrong_kinds["$mime -> $seg (.${rel##*.})"]:-0} + 1))
  fi
done <"$work/targets.tsv"
for k in "${!unsorted_kinds[@]}"; do echo "  unsorted: ${unsorted_kinds[$k]} $k"; done | sort -t' ' -k3 -rn | head -15 >&2
for k in "${!wrong_kinds[@]}"; do echo "  wrong: ${wrong_kinds[$k]} $k"; done | sort -rn | head -15 >&2
awk -v t="$total" -v k="$known" -v u="$unsorted" -v w="$wrong" 'BEGIN {
  printf "files=%d typed=%d unsorted=%d (%.1f %%) wrong=%d (%.1f %%)\n", t, k, u, 100*u/k, w, 100*w/k }'
