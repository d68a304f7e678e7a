#!/usr/bin/env bash
# Runs one test layer N times, optionally beside K busy processes of its own, and prints
# per test how often it failed, with the log of its first failure.
#   scripts/test-repeat.sh [options] native|node|asan|tsan [node test files or folders]
#   -n N      runs (default 10)
#   -j J      ctest jobs, or files node runs at once (default: the number of processors)
#   -k K      busy processes beside the runs (default 0)
#   -L LABEL  ctest: only the tests with this label (tsan: threads unless given)
#   -R REGEX  ctest: only the tests whose names match
#   -u MASK   node: the umask of the runs, 022 or 002 (default 022)
# Each layer is built as scripts/test.sh builds it. The runs' logs are kept in
# <build folder>/test-repeat/<layer>-<time>/. What it starts (the runs, the busy
# processes) runs in process groups of its own, ended when it ends or is interrupted.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2; exit 2; }
runs=10 jobs=$(nproc 2>/dev/null || echo 2) busy=0 label= regex= mask=022
while getopts n:j:k:L:R:u:h opt; do
  case $opt in
    n) runs=$OPTARG ;; j) jobs=$OPTARG ;; k) busy=$OPTARG ;; L) label=$OPTARG ;;
    R) regex=$OPTARG ;; u) mask=$OPTARG ;; *) usage ;;
  esac
done
shift $((OPTIND - 1))
layer=${1:-}
shift || usage
case $layer in
  native | node) build=build cmake_args= ;;
  asan) build=build-asan cmake_args="-DPELLIX_SANITIZE=address -DPELLIX_BUILD_ADDONS=OFF" ;;
  tsan) build=build-tsan cmake_args="-DPELLIX_SANITIZE=thread -DPELLIX_BUILD_ADDONS=OFF" label=${label:-threads} ;;
  *) usage ;;
esac
[[ $mask == 022 || $mask == 002 ]] || usage

# Process groups started here: each run, and the busy processes.
groups=()
end_group() {  # TERM to the group, KILL after 10 s to what is left of it
  local pgid=$1
  kill -TERM -- "-$pgid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    ps -e -o pgid=,stat= | awk -v g="$pgid" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }' || break
    sleep 0.1
  done
  kill -KILL -- "-$pgid" 2>/dev/null
  wait "$pgid" 2>/dev/null
}
end_all() { for pgid in "${groups[@]}"; do end_group "$pgid"; done; groups=(); [[ -n ${run_tmp:-} ]] && rm -rf "$run_tmp"; }
trap end_all EXIT
trap 'echo "test-repeat: interrupted" >&2; exit 130' INT TERM
in_group() {  # runs "$@" in a process group of its own and waits for it
  set -m
  "$@" &
  local pgid=$!
  set +m
  groups+=("$pgid")
  wait "$pgid"
  local status=$?
  local left=() g
  for g in "${groups[@]}"; do [[ $g == "$pgid" ]] || left+=("$g"); done
  groups=("${left[@]}")
  return $status
}

echo "test-repeat: building $build"
setup_log=$(mktemp)
if ! BUILD_DIR=$build BUILD_TYPE=$([[ $build == build ]] && echo RelWithDebInfo || echo Debug) CMAKE_ARGS=$cmake_args \
    bash scripts/setup.sh >"$setup_log" 2>&1; then
  cat "$setup_log"
  rm -f "$setup_log"
  exit 1
fi
rm -f "$setup_log"

if [[ $layer == node ]]; then
  folders=("${@:-test}")
  mapfile -t files < <(find "${folders[@]}" -name '*.test.js' -not -path '*/node_modules/*' | sort)
  [[ ${#files[@]} -gt 0 ]] || { echo "test-repeat: no *.test.js in ${folders[*]}" >&2; exit 2; }
fi
run_once() {  # run number
  set +m
  local out=$logs/run-$1
  case $layer in
    node)
      (umask "$mask" && PELLIX_BUILD_DIR=$root/build exec node --test --test-timeout=900000 --test-concurrency="$jobs" \
        --test-reporter=spec --test-reporter-destination=stdout \
        --test-reporter=./scripts/test-repeat.js --test-reporter-destination="$out.json" "${files[@]}") ;;
    *)
      case $layer in
        asan) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
        # The runtime's start-up files of processes killed early (tsan.rodata.<pid>), as test.sh.
        tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 TMPDIR=$run_tmp ;;
      esac
      exec ctest --test-dir "$build" --output-on-failure -j "$jobs" --output-junit "$out.xml" \
        ${label:+-L "$label"} ${regex:+-R "$regex"} ;;
  esac >"$out.log" 2>&1
}

logs=$root/$build/test-repeat/$layer-$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs"
if [[ $busy -gt 0 ]]; then
  set -m
  (set +m; for ((i = 0; i < busy; i++)); do (while :; do :; done) & done; wait) &
  groups+=("$!")
  set +m
fi
echo "test-repeat: $layer, $runs runs, -j $jobs, $busy busy processes$([[ $layer == node ]] && echo ", umask $mask"); logs in $logs"
for ((run = 1; run <= runs; run++)); do
  started=$SECONDS
  run_tmp=$(mktemp -d)  # short: the tests' socket paths are made below it
  in_group run_once "$run"
  status=$?
  rm -rf "$run_tmp"
  echo "$status" >"$logs/run-$run.status"
  echo "test-repeat: run $run of $runs: exit status $status after $((SECONDS - started)) s"
done
end_all
node scripts/test-repeat.js "$logs" "$runs" | tee "$logs/summary.txt"
