# Shared by the scripts: where the project is and how to configure a build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure <build-folder> [cmake options...]
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# Installs the Debian packages, with sudo when not root.
ensure_deps() {
  if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/deps"
  elif ! "$root/scripts/deps" 2>/dev/null; then
    sudo "$root/scripts/deps"
  fi
}

# Phase timing: `phase <name> <command...>` runs one phase of a run, records
# its wall time, the processor time of its processes and its outcome, and
# keeps going after a failure so that every later phase still reports;
# `phase_summary` prints the table (CI keeps it in its output) and returns
# non-zero when any phase failed. phase_budget[<name>] (seconds) marks a phase
# that ran over its budget.
declare -A phase_budget=()
phase_names=()
phase_times=()
phase_cpu=()
phase_results=()
phase_started=$(date +%s)

# Sets children_cpu_seconds to the processor time (user + system) used so far
# by finished children. `times` must run in this shell, not in a command
# substitution (a subshell counts from zero), so it goes through a file.
phase_times_file=$(mktemp)
trap 'rm -f "$phase_times_file"' EXIT
children_cpu() {
  times >"$phase_times_file"
  children_cpu_seconds=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%d\n", t }' "$phase_times_file")
}

phase() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS cpu_before cpu_after status=0
  children_cpu
  cpu_before=$children_cpu_seconds
  "$@" || status=$?
  children_cpu
  cpu_after=$children_cpu_seconds
  phase_names+=("$name")
  phase_times+=($((SECONDS - start)))
  phase_cpu+=($((cpu_after - cpu_before)))
  if [ "$status" -eq 0 ]; then phase_results+=(ok); else phase_results+=("FAILED ($status)"); fi
  return 0
}

# phase_failed <name>: true when that phase ran and failed.
phase_failed() {
  local i
  for i in "${!phase_names[@]}"; do
    [ "${phase_names[$i]}" = "$1" ] && [ "${phase_results[$i]}" != ok ] && return 0
  done
  return 1
}

phase_summary() {
  local i failed=0 total=$(($(date +%s) - phase_started)) budget note
  echo
  echo "== phase times (${jobs} jobs; $(uptime | sed 's/.*load average/load average/'))"
  printf '  %-22s %7s %5s %8s  %s\n' phase seconds "" "cpu (s)" result
  for i in "${!phase_names[@]}"; do
    budget=${phase_budget[${phase_names[$i]}]:-}
    note=""
    if [ -n "$budget" ]; then
      note="budget ${budget}s"
      [ "${phase_times[$i]}" -le "$budget" ] || note="$note, OVER"
    fi
    printf '  %-22s %6ds %5s %8s  %-12s %s\n' "${phase_names[$i]}" "${phase_times[$i]}" \
      "$(printf '%d:%02d' $((phase_times[i] / 60)) $((phase_times[i] % 60)))" "${phase_cpu[$i]}" \
      "${phase_results[$i]}" "$note"
    [ "${phase_results[$i]}" = ok ] || failed=1
  done
  children_cpu
  printf '  %-22s %6ds %5s %8s\n' total "$total" "$(printf '%d:%02d' $((total / 60)) $((total % 60)))" \
    "$children_cpu_seconds"
  return $failed
}
