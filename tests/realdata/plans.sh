#!/usr/bin/env bash
# Plans a user would accept: generated folders of the kinds people keep (a
# Downloads mix with copies and partial downloads, a camera folder of raw and
# JPEG shots with edit records and live photos, albums with covers, cue
# sheets and lyrics, a git project, documents with versions, a tree sorted by
# hand, a saved web page) are tidied with --recursive --apply in each tidy
# mode, and the result is measured:
#   split     subfolders of the original whose files no longer share one
#             layout below a common place (goal: 0)
#   top/100   new top-level folders per 100 files (goal: at most type_first's
#             figure + 3)
#   one-item  new folders below the top that hold a single item (goal: 0)
#   numbered  new folders named by a number, version or camera prefix (goal: 0)
#
# Usage: plans.sh PATH_TO_LARKSPUR
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8

bin=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspur-plans.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
corpus="$work/corpus"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every file holds its own path, so each one can be found again by content.
put() {
  local p
  for p in "$@"; do
    mkdir -p "$corpus/$(dirname "$p")"
    printf 'larkspur corpus file: %s\n' "$p" >"$corpus/$p"
  done
}

make_corpus() {
  local i n
  # Downloads mix.
  put "Downloads/invoice 2023-04.pdf" "Downloads/invoice 2023-04 (1).pdf" \
    "Downloads/setup.exe" "Downloads/ubuntu.iso.part" "Downloads/holiday.zip" \
    "Downloads/report v1.pdf" "Downloads/report v2.pdf" "Downloads/report v2 final.pdf" \
    "Downloads/left.png" "Downloads/orientation-portrait-left-symbolic.png" \
    "Downloads/1.5.4.txt" "Downloads/1.5.4.7.txt" "Downloads/Movie.2020.1080p.mkv" \
    "Downloads/Movie.2020.1080p.en.srt" "Downloads/Song.mp3" "Downloads/Song.lrc" \
    "Downloads/Brand Launch.psd" "Downloads/Brand Launch v2.png" \
    "Downloads/Brand Launch brief.docx" "Downloads/notes.txt" "Downloads/notes (1).txt" \
    "Downloads/Recipe.html" "Downloads/Recipe_files/photo.jpg" \
    "Downloads/Recipe_files/style.css" "Downloads/Recipe_files/cover.jpg"
  # Camera folder: raw and JPEG pairs with edit records, live photos, a panorama.
  for ((i = 5001; i <= 5030; i++)); do
    put "Camera/IMG_$i.CR2" "Camera/IMG_$i.JPG"
    ((i % 3 == 0)) && put "Camera/IMG_$i.xmp"
  done
  for ((i = 4111; i <= 4120; i++)); do put "Camera/IMG_$i.HEIC" "Camera/IMG_$i.MOV" "Camera/IMG_$i.AAE"; done
  put "Camera/IMG_4203.jpg" "Camera/IMG_4207.jpg" "Camera/IMG_4203-IMG_4207 Panorama.jpg"
  # Songs with lyrics, loose.
  for ((i = 1; i <= 12; i++)); do put "Songs/Artist - Track $i.mp3" "Songs/Artist - Track $i.lrc"; done
  # Albums.
  for a in "Blue Hour" "Northern Lights"; do
    for ((n = 1; n <= 6; n++)); do put "Music/$a/0$n - Part $n.flac"; done
    put "Music/$a/cover.jpg" "Music/$a/$a.cue" "Music/$a/01 - Part 1.lrc" "Music/$a/$a.m3u"
  done
  put "Albums/Quiet Rooms/01 - Intro.flac" "Albums/Quiet Rooms/02 - Hall.flac" \
    "Albums/Quiet Rooms/cover.jpg" "Albums/Quiet Rooms/Quiet Rooms.cue" \
    "Albums/Loud Rooms/01 - Intro.flac" "Albums/Loud Rooms/02 - Stairs.flac" \
    "Albums/Loud Rooms/cover.jpg"
  # A git project.
  put "Code/tinytool/Makefile" "Code/tinytool/README.md" "Code/tinytool/src/main.c" \
    "Code/tinytool/src/util.c" "Code/tinytool/src/util.h" "Code/tinytool/docs/usage.md"
  mkdir -p "$corpus/Code/tinytool/.git"
  # Documents with versions, sorted by hand.
  put "Taxes/2022/return.pdf" "Taxes/2022/receipts.zip" "Taxes/2023/return.pdf" \
    "Taxes/2023/receipts.zip" "Photos/2023 Italy trip/IMG_0001.jpg" \
    "Photos/2023 Italy trip/IMG_0002.jpg" "Photos/2023 Italy trip/IMG_0003.MOV"
  put "Documents/thesis v1.docx" "Documents/thesis v2.docx" "Documents/thesis v3 final.docx" \
    "Documents/cv.pdf" "Documents/cv (1).pdf"
}

# Original path of every file, by its content.
declare -A original_of
index_corpus() {
  local f
  while IFS= read -r -d '' f; do
    original_of["$(sha256sum <"$f" | cut -c1-64)"]=${f#"$corpus"/}
  done < <(find "$corpus" -type f -print0)
}

# measure ROOT: prints "split top one numbered files"
measure() {
  local root=$1 f rel orig dir sub prefix
  declare -A prefix_of=() split=()
  local files=0
  while IFS= read -r -d '' f; do
    rel=${f#"$root"/}
    orig=${original_of["$(sha256sum <"$f" | cut -c1-64)"]:-}
    [[ -z $orig ]] && continue
    files=$((files + 1))
    # For every folder above the original file: where its content went.
    dir=$(dirname "$orig")
    while [[ $dir != . ]]; do
      sub=${orig#"$dir"/}
      if [[ $rel == *"/$sub" || $rel == "$sub" ]]; then prefix=${rel%"$sub"}; else prefix="?$rel"; fi
      if [[ -n ${prefix_of[$dir]+x} && ${prefix_of[$dir]} != "$prefix" ]]; then split[$dir]=1; fi
      prefix_of[$dir]=${prefix_of[$dir]:-$prefix}
      dir=$(dirname "$dir")
    done
  done < <(find "$root" -type f -not -path '*/.git/*' -print0)
  # A folder counts as split when a folder of the original that is not a
  # dump of loose files lost its layout; the dump folders the corpus holds on
  # purpose are left out.
  local nsplit=0 d
  for d in "${!split[@]}"; do
    case $d in Downloads | Camera | Songs | Documents | Albums | Music | Photos | Code) ;; *)
      echo "  split: $d" >&2
      nsplit=$((nsplit + 1))
      ;;
    esac
  done
  local top one=0 numbered=0 name
  top=$(comm -13 <(cd "$corpus" && find . -mindepth 1 -maxdepth 1 -type d | sort) \
    <(cd "$root" && find . -mindepth 1 -maxdepth 1 -type d -not -name .larkspur | sort) | wc -l)
  while IFS= read -r -d '' d; do
    rel=${d#"$root"/}
    [[ -d "$corpus/$rel" ]] && continue
    [[ $rel != */* ]] && continue
    name=${rel##*/}
    if [[ ${name,,} =~ ^(img|dsc|dscf|gopr|mvi|pxl|v)?[-_\ .0-9]*$ ]]; then
      echo "  numbered: $rel" >&2
      numbered=$((numbered + 1))
    fi
    # One item: every file in it shares one stem (copies and sidecars count once).
    local stems
    stems=$(find "$d" -maxdepth 1 -type f -printf '%f\n' | sed -E 's/\.[^.]*$//; s/ \([0-9]+\)$//; s/\.[a-z]{2}$//' | sort -fu | wc -l)
    if ((stems == 1)) && [[ -z $(find "$d" -mindepth 1 -maxdepth 1 -type d) ]]; then
      echo "  one item: $rel" >&2
      one=$((one + 1))
    fi
  done < <(find "$root" -mindepth 1 -type d -not -path '*/.git*' -not -path '*/.larkspur*' -print0)
  echo "$nsplit $top $one $numbered $files"
}

make_corpus
index_corpus
declare -A top_per_100
for mode in project_first type_first; do
  root="$work/$mode"
  rm -rf "$HOME/.larkspur" "$root"
  mkdir -p "$HOME/.larkspur"
  printf 'tidy_mode = "%s"\n' "$mode" >"$HOME/.larkspur/config.toml"
  cp -a "$corpus" "$root"
  if ! "$bin" --tidy "$root" --recursive --apply >"$work/$mode.out" 2>&1; then
    fail "$mode: tidy failed: $(tail -3 "$work/$mode.out")"
    continue
  fi
  read -r nsplit top one numbered files < <(measure "$root")
  top_per_100[$mode]=$(awk -v t="$top" -v f="$files" 'BEGIN { printf "%.1f", 100 * t / f }')
  echo "$mode: files=$files split=$nsplit top/100=${top_per_100[$mode]} one-item=$one numbered=$numbered"
  ((nsplit == 0)) || fail "$mode: $nsplit folders split"
  ((one == 0)) || fail "$mode: $one folders of one item"
  ((numbered == 0)) || fail "$mode: $numbered folders named by a number"
done
if [[ -n ${top_per_100[project_first]:-} && -n ${top_per_100[type_first]:-} ]] &&
  awk -v p="${top_per_100[project_first]}" -v t="${top_per_100[type_first]}" 'BEGIN { exit !(p > t + 3) }'; then
  fail "new top-level folders per 100 files: ${top_per_100[project_first]} against type_first's ${top_per_100[type_first]} + 3"
fi
((failures == 0)) || exit 1
echo "all plan goals met"
