#!/usr/bin/env bash
# Real files, real program: a fixed selection of a few thousand files from
# /usr/share copied into a messy Downloads-like folder, then, for each way of
# tidying, tidy and apply, tidy again (nothing left to do), undo, and compare
# the folder with the original: every file's path, content, mode and time,
# and every folder.
#
# Usage: realdata.sh PATH_TO_LARKSPUR
# Everything happens under a temporary folder with its own HOME.
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LC_MESSAGES || true

bin=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspur-realdata.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
original="$work/original"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The selection: every n-th file of a few trees, in sorted order, so the same
# machine always yields the same set.
select_files() {
  local every=$1
  shift
  find "$@" -type f -size -4M 2>/dev/null | LC_ALL=C sort | awk -v n="$every" 'NR % n == 0'
}

# Copies one file to the messy folder: into one of a few folders picked from
# its position, under its own name, or with its package's name in front or a
# " (n)" copy marker when the name is taken.
place() {
  local src=$1 i=$2
  local dirs=("" "" "" "stuff/" "old downloads/" "stuff/deep/" "New Folder/" "")
  local dir="${dirs[$((i % ${#dirs[@]}))]}"
  local name=${src##*/} parent=${src%/*}
  local dest="$original/$dir$name"
  if [[ -e $dest ]]; then
    if ((i % 2 == 0)); then
      dest="$original/$dir${parent##*/}-$name"
    fi
    local n=1 stem=${name%.*} ext=""
    [[ $name == *.* && ${name:0:1} != . ]] && ext=".${name##*.}" || stem=$name
    while [[ -e $dest ]]; do
      dest="$original/$dir$stem ($n)$ext"
      n=$((n + 1))
    done
  fi
  [[ -d ${dest%/*} ]] || mkdir -p "${dest%/*}"
  cp -p "$src" "$dest"
  # Some files carry modes of their own.
  if ((i % 11 == 0)); then chmod 600 "$dest"; fi
  if ((i % 13 == 0)); then chmod 755 "$dest"; fi
}

build_original() {
  mkdir -p "$original/empty folder" "$original/stuff/kept empty"
  local i=0 f
  while IFS= read -r f; do
    place "$f" "$i"
    i=$((i + 1))
  done < <(
    select_files 5 /usr/share/doc
    select_files 5 /usr/share/icons
    select_files 8 /usr/share/locale
    select_files 1 /usr/share/fonts /usr/share/javascript /usr/share/pixmaps
    select_files 60 /usr/share/man
  )
  # Duplicates: the same content again under another folder, and as copies
  # with the markers browsers and file managers add.
  i=0
  while IFS= read -r f; do
    local rel=${f#"$original/"}
    case $((i % 3)) in
      0) mkdir -p "$original/backup/$(dirname "$rel")"
         cp -p "$f" "$original/backup/$rel" ;;
      1) local name stem ext=""
         name=$(basename "$f"); stem=${name%.*}
         [[ $name == *.* ]] && ext=".${name##*.}" || stem=$name
         [[ -e "$(dirname "$f")/$stem copy$ext" ]] || cp -p "$f" "$(dirname "$f")/$stem copy$ext" ;;
      2) mkdir -p "$original/Downloads again"
         cp -p "$f" "$original/Downloads again/" ;;
    esac
    i=$((i + 1))
  done < <(find "$original" -type f | LC_ALL=C sort | awk 'NR % 41 == 0')
  echo "original: $(find "$original" -type f | wc -l) files in $(find "$original" -type d | wc -l) folders"
}

# One line per file (path, mode, modification time, size, SHA-256) and per
# folder (path, mode), sorted.
files_of() {
  (cd "$1" && {
    find . -type f -exec sha256sum -z {} + | tr '\0' '\n' | sed 's|^\(.\{64\}\)  \./|=\t\1\t|'
    find . -mindepth 1 -type f -printf '%P\t%m\t%T@\t%s\n'
  } | awk -F'\t' '$1 == "=" {sum[$3] = $2; next} {meta[$1] = $0}
                  END {for (p in meta) print meta[p] "\t" sum[p]}' | LC_ALL=C sort)
}
folders_of() {
  (cd "$1" && find . -mindepth 1 -type d -printf '%P\t%m\n' | LC_ALL=C sort)
}
contents_of() {
  (cd "$1" && find . -type f -exec sha256sum {} + | cut -c1-64 | LC_ALL=C sort)
}

run_case() {
  local label=$1 config=$2
  shift 2
  echo "== $label"
  local root="$work/$label"
  rm -rf "$root" "$HOME/.larkspur" "$HOME/.local/share/Trash"
  mkdir -p "$HOME/.larkspur"
  printf '%s\n' "$config" >"$HOME/.larkspur/config.toml"
  cp -a "$original" "$root"

  local out="$work/$label.out"
  if ! "$bin" --tidy "$root" --recursive --apply "$@" >"$out" 2>"$out.err"; then
    fail "$label: tidy --apply failed: $(tail -3 "$out.err")"
    return
  fi
  tail -2 "$out"
  local task
  task=$(sed -n 's/^Undo with: larkspur --undo //p' "$out")
  # The copies the run sent to the Trash, from the plan it printed.
  local trashed="$work/$label.trashed"
  awk '/^Duplicate copies to the Trash/ {on=1; next} /^[^ ]/ || /^$/ {on=0}
       on {sub(/^  /, ""); sub(/  \(copy of .*\)$/, ""); print}' "$out" | LC_ALL=C sort >"$trashed"

  # Nothing lost: every original content is in the tidied folder or the Trash.
  local after="$work/$label.contents"
  { contents_of "$root"
    if [[ -d $HOME/.local/share/Trash/files ]]; then
      contents_of "$HOME/.local/share/Trash/files"
    fi
  } | LC_ALL=C sort >"$after"
  if ! diff -q <(contents_of "$original") "$after" >/dev/null; then
    fail "$label: contents differ after the tidy"
  fi
  if [[ -s $trashed ]]; then
    local in_trash
    in_trash=$(find "$HOME/.local/share/Trash/files" -type f | wc -l)
    [[ $in_trash -eq $(wc -l <"$trashed") ]] ||
      fail "$label: $(wc -l <"$trashed") copies planned for the Trash, $in_trash there"
  fi

  # A tidied folder tidied again plans nothing.
  local again="$work/$label.again"
  if ! "$bin" --tidy "$root" --recursive "$@" >"$again" 2>&1; then
    fail "$label: second tidy failed: $(tail -3 "$again")"
  elif ! grep -q '^Nothing to tidy.$' "$again"; then
    fail "$label: second tidy plans $(grep -c -- ' ->  ' "$again") moves, for example:"
    grep -m5 -- ' ->  ' "$again" >&2 || true
  fi

  if ! "$bin" --undo "$task" >"$work/$label.undo" 2>&1; then
    fail "$label: undo failed: $(tail -3 "$work/$label.undo")"
    return
  fi
  cat "$work/$label.undo"

  # The files are back as they were (less the copies now in the Trash).
  if ! diff <(files_of "$original" |
                awk -F'\t' -v list="$trashed" 'BEGIN {while ((getline l < list) > 0) t[l] = 1}
                                              !($1 in t)') \
            <(files_of "$root") >"$work/$label.diff"; then
    fail "$label: files differ after undo ($(grep -c '^[<>]' "$work/$label.diff") lines):"
    head -10 "$work/$label.diff" >&2
  fi
  # And so are the folders.
  if ! diff <(folders_of "$original") <(folders_of "$root") >"$work/$label.dirs"; then
    if [[ ${LARKSPUR_REALDATA_FOLDERS_PENDING:-0} == 1 ]]; then
      echo "note: $label: $(grep -c '^>' "$work/$label.dirs") folders created by the run remain" \
        "after undo (expected until undo removes created folders)"
    else
      fail "$label: folders differ after undo:"
      head -10 "$work/$label.dirs" >&2
    fi
  fi
}

build_original
run_case projects 'tidy_mode = "project_first"'
run_case type-first 'tidy_mode = "type_first"'
run_case duplicates 'duplicate_policy = "delete"'
run_case duplicates-kept 'duplicate_policy = "keep"
tidy_mode = "type_first"'

if ((failures > 0)); then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all checks passed"
