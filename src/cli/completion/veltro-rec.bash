# bash completion for veltro-rec
_veltro_rec() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  case "$prev" in
    --bpm | --duration | --latency-offset | --gap)
      return ;;
    --always)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    --time-sig)
      mapfile -t COMPREPLY < <(compgen -W "2/2 2/4 3/4 4/4 5/4 6/8 7/8 9/8 12/8" -- "$cur")
      return ;;
    --ports)
      local IFS=$'\n'
      mapfile -t COMPREPLY < <(compgen -W "$(veltro-rec --list 2>/dev/null)" -- "$cur")
      return ;;
  esac
  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_veltro_rec_options)" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -X '!*.mid' -- "$cur"; compgen -d -- "$cur")
}
_veltro_rec_options() {
  echo --list --recover --bpm --time-sig --metronome --metronome-track --sysex --ports --duration --latency-offset --no-latency-compensation --always --gap --calibrate --help --version
}
complete -o filenames -F _veltro_rec veltro-rec
