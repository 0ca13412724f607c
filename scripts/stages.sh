# Sourced by demo.sh and test.sh: runs named stages with their output in a
# log of each, prints one line a stage (a failed one's log follows in full)
# and, at the end, a table of stages, results and times.
#   stage NAME COMMAND...            runs COMMAND; the stage fails with it
#   stage_after DEP NAME COMMAND...  the same, but skipped when stage DEP failed
#   stage_summary NAME PATTERN       prints the lines of a passed stage's log from
#                                    PATTERN on (a failed one's is shown already)
#   stages_table                     the table; returns 1 when any stage failed
# XFER_LOG_DIR is where the logs go (default build-logs).
log_dir=${XFER_LOG_DIR:-build-logs}
mkdir -p "$log_dir"
stage_names=()
stage_results=()
stage_seconds=()

# Make's "Entering/Leaving directory" lines come from a make above us (make
# demo); the build's own make is told nothing by it.
unset MAKEFLAGS MFLAGS MAKELEVEL

# A test runner's lines for tests that started or passed say nothing about
# a failure.
passed_lines='^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^ +Start +[0-9]+: '

stage_record() {
  stage_names+=("$1")
  stage_results+=("$2")
  stage_seconds+=("$3")
}

stage() {
  local name=$1 start=$SECONDS status=0
  shift
  local log="$log_dir/$name.log"
  printf '%-16s ' "$name"
  "$@" </dev/null >"$log" 2>&1 || status=$?
  local took=$((SECONDS - start))
  if ((status == 0)); then
    printf 'ok      %4d s\n' "$took"
    stage_record "$name" ok "$took"
  else
    printf 'FAILED  %4d s  (exit %d; %s follows)\n' "$took" "$status" "$log"
    { grep -vE "$passed_lines" "$log" || true; } | sed 's/^/  | /'
    stage_record "$name" FAILED "$took"
  fi
  return 0
}

stage_failed() {
  local i
  for i in "${!stage_names[@]}"; do
    [[ ${stage_names[$i]} == "$1" && ${stage_results[$i]} != ok ]] && return 0
  done
  return 1
}

stage_after() {
  local dep=$1 name=$2
  shift 2
  if stage_failed "$dep"; then
    printf '%-16s skipped (%s did not pass)\n' "$name" "$dep"
    stage_record "$name" "skipped" 0
  else
    stage "$name" "$@"
  fi
}

stage_summary() {
  local i
  for i in "${!stage_names[@]}"; do
    if [[ ${stage_names[$i]} == "$1" && ${stage_results[$i]} == ok ]]; then
      sed -n "/$2/,\$p" "$log_dir/$1.log"
    fi
  done
  return 0
}

stages_table() {
  local i total=0 bad=0 good=0
  echo
  printf '%-16s %-8s %6s\n' stage result seconds
  for i in "${!stage_names[@]}"; do
    printf '%-16s %-8s %6d\n' "${stage_names[$i]}" "${stage_results[$i]}" "${stage_seconds[$i]}"
    total=$((total + stage_seconds[i]))
    [[ ${stage_results[$i]} == FAILED ]] && bad=$((bad + 1))
    [[ ${stage_results[$i]} == ok ]] && good=$((good + 1))
  done
  printf '%-16s %-8s %6d\n' total "$( ((bad)) && echo "$bad failed" || echo ok)" "$total"
  echo "stages: $good passed, $bad failed, $((${#stage_names[@]} - good - bad)) skipped"
  ((bad == 0))
}

# Whether every stage so far passed.
stages_passed() {
  local r
  for r in "${stage_results[@]}"; do [[ $r == ok ]] || return 1; done
  return 0
}
