# bash completion for larkspur
_larkspur() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local options="--tray-only --sort --sort-folder --scan-storage --extract --compress
    --tidy --recursive --apply --json --trash-duplicates --leave-unmatched --undo
    --duplicates --min-size --history --watch --serve --port --verbose --print-bindings --version --help"
  case $prev in
    --port|--undo|--min-size)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $prev in
    --tidy|--sort-folder|--scan-storage|--watch|--duplicates)
      COMPREPLY=($(compgen -d -- "$cur")) ;;
    *)
      COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}
complete -o filenames -F _larkspur larkspur
