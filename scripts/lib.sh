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
# its wall time and outcome, and keeps going after a failure so that every
# later phase still reports; `phase_summary` prints the table (CI keeps it in
# its output) and returns non-zero when any phase failed. A budget in seconds
# per phase name (QV_BUDGET_<name>) marks a phase that ran over it.
phase_names=()
phase_times=()
phase_results=()
phase_started=$(date +%s)

phase() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS status=0
  "$@" || status=$?
  phase_names+=("$name")
  phase_times+=($((SECONDS - start)))
  if [ "$status" -eq 0 ]; then phase_results+=(ok); else phase_results+=("FAILED ($status)"); fi
  return 0
}

phase_summary() {
  local i failed=0 total=$(($(date +%s) - phase_started)) budget var note
  echo
  echo "== phase times (${jobs} jobs; $(uptime | sed 's/.*load average/load average/'))"
  for i in "${!phase_names[@]}"; do
    var="QV_BUDGET_${phase_names[$i]//[^A-Za-z0-9]/_}"
    budget=${!var:-}
    note=""
    if [ -n "$budget" ]; then
      note="budget ${budget}s"
      [ "${phase_times[$i]}" -le "$budget" ] || note="$note, OVER"
    fi
    printf '  %-22s %6ds %5s  %-12s %s\n' "${phase_names[$i]}" "${phase_times[$i]}" \
      "$(printf '%d:%02d' $((phase_times[i] / 60)) $((phase_times[i] % 60)))" "${phase_results[$i]}" "$note"
    [ "${phase_results[$i]}" = ok ] || failed=1
  done
  printf '  %-22s %6ds %5s\n' total "$total" "$(printf '%d:%02d' $((total / 60)) $((total % 60)))"
  return $failed
}
