# bash completion for xfer                                   -*- shell-script -*-
#
# Commands and options come from the program's own --help, so they never
# fall behind it. What an option's value is comes from the name its help
# gives the value: DEVICE (ttys, /dev/serial/by-id names, -, sim://,
# socket://, rfc2217://), FILE, DIR; -b/--baud offers the common rates and
# --debug its levels. A command that takes files completes file names for
# its other words. XFER_DEV_ROOT (for tests) stands in for /dev.

# The help of the program $1 for command $2 (none: the program's own).
_xfer_help() {
  if [[ -n $2 ]]; then
    "$1" "$2" --help 2>/dev/null
  else
    "$1" --help 2>/dev/null
  fi
}

# The commands listed under "Subcommands:" (a description that runs on to
# further, deeper indented lines names no command there).
_xfer_commands() {
  _xfer_help "$1" | awk '/^Subcommands:/ { on = 1; next } on && /^[^[:space:]]/ { on = 0 }
                         on && /^  [^[:space:]]/ { print $1 }'
}

# Each option of the help on stdin as "NAMES TYPE": NAMES comma-separated
# (-p,--port), TYPE the value's name (DEVICE, FILE, N ...) or "-" for a flag.
# A value's name follows the option names after one blank, in capitals.
_xfer_options() {
  local line re='^[[:space:]]+(-[^[:space:]]+)( ([A-Z][A-Z0-9_]*)(:[^[:space:]]*)?)?([[:space:]]|$)'
  while IFS= read -r line; do
    [[ $line =~ $re ]] || continue
    printf '%s %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]:--}"
  done
}

# Candidate devices: serial ttys (not the virtual consoles), by-id names,
# ptys, and the other device forms.
_xfer_devices() {
  local dev=${XFER_DEV_ROOT:-/dev} f
  for f in "$dev"/tty[!0-9]* "$dev"/serial/by-id/* "$dev"/pts/[0-9]*; do
    [[ -e $f || -L $f ]] && printf '%s\n' "$f"
  done
  printf '%s\n' - sim:// socket:// rfc2217://
}

# Bash splits the word being completed at the characters of
# COMP_WORDBREAKS (":" and "=" among them) and replaces only the last
# piece: drop what comes before it from every reply.
_xfer_trim_to_word() {
  local cur=$1 i prefix=
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    if [[ ${COMP_WORDBREAKS-} == *"${cur:i:1}"* ]]; then
      prefix=${cur:0:i+1}
      break
    fi
  done
  [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
  return 0
}

_xfer() {
  # The words up to the cursor, whole: COMP_WORDS has them cut at ":" and "=".
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  read -ra words <<<"$line"
  local cur=
  [[ $line =~ [[:space:]]$ ]] || { cur=${words[-1]-}; unset 'words[-1]'; }
  local prog=${words[0]:-xfer} prev=${words[-1]-} command= w
  prog=${prog/#\~/$HOME}
  COMPREPLY=()

  local commands
  commands=$(_xfer_commands "$prog")
  for w in "${words[@]:1}"; do
    if [[ $w != -* ]] && grep -qxF -- "$w" <<<"$commands"; then
      command=$w
      break
    fi
  done

  local options
  options=$(_xfer_help "$prog" "$command" | _xfer_options)

  # A value given as --option=VALUE.
  local valueOf= head=
  if [[ $cur == --*=* ]]; then
    valueOf=${cur%%=*}
    head=$valueOf=
  elif [[ $cur != -* ]]; then
    valueOf=$prev
  fi
  local type=-
  if [[ $valueOf == -* ]]; then
    local names t
    while read -r names t; do
      if [[ ,$names, == *",$valueOf,"* ]]; then
        type=$t
        break
      fi
    done <<<"$options"
  fi
  local value=${cur#"$head"}

  local -a candidates=()
  if [[ $type != - ]]; then
    case $valueOf,$type in
      *,DEVICE) mapfile -t candidates < <(_xfer_devices) ;;
      *,FILE)
        compopt -o filenames 2>/dev/null
        mapfile -t candidates < <(compgen -f -- "$value")
        ;;
      *,DIR)
        compopt -o filenames 2>/dev/null
        mapfile -t candidates < <(compgen -d -- "$value")
        ;;
      -b,* | --baud,*) candidates=(9600 19200 38400 57600 115200 230400 460800 921600) ;;
      --debug,*) candidates=(0 1 2 3) ;;
    esac
  elif [[ $cur == -* ]]; then
    mapfile -t candidates < <(awk '{ n = split($1, a, ","); for (i = 1; i <= n; i++) print a[i] }' \
      <<<"$options")
  elif [[ -z $command ]]; then
    mapfile -t candidates <<<"$commands"
  elif _xfer_help "$prog" "$command" | grep -q '^Positionals:'; then
    compopt -o filenames 2>/dev/null
    mapfile -t candidates < <(compgen -f -- "$cur")
  fi

  local c
  for c in "${candidates[@]}"; do
    [[ -n $c && $c == "$value"* ]] && COMPREPLY+=("$head$c")
  done
  # A device form waits for its HOST:PORT or NAME.
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *:// ]]; then
    compopt -o nospace 2>/dev/null
  fi
  _xfer_trim_to_word "$cur"
}

complete -F _xfer xfer
