#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the native suites (ctest), the
# JavaScript suites (node --test) with a umask of 022, then again with a umask of
# 002 (Debian's for a user with a group of their own) followed by the demo's flows,
# then the native suites again under AddressSanitizer/UBSan and the threaded ones
# under ThreadSanitizer.
#   SANITIZERS=0  skip the sanitizer builds (quicker local runs)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
failed=()

bash scripts/setup.sh || exit 1

echo "== native tests"
ctest --test-dir build --output-on-failure -j "$jobs" || failed+=(native)

echo "== JavaScript tests"
mapfile -t js_tests < <(find test -name '*.test.js' -not -path '*/node_modules/*' | sort)
# Node 20 applies --test-timeout to each test file's process as a whole (a file that
# hangs is ended after 15 minutes); hung-tests.js names the tests it was running then.
node_test=(node --test --test-timeout=900000 --test-concurrency="$jobs"
  --test-reporter=spec --test-reporter-destination=stdout
  --test-reporter="$root/scripts/hung-tests.js" --test-reporter-destination=stderr)
if [ ${#js_tests[@]} -gt 0 ]; then
  (umask 022 && PELLIX_BUILD_DIR="$root/build" "${node_test[@]}" "${js_tests[@]}") || failed+=(javascript)
fi

# What the product creates must not depend on the umask: the same suites and the demo's
# flows (in a platform root and runtime folder of their own) with a umask of 002.
echo "== JavaScript tests with a umask of 002"
if [ ${#js_tests[@]} -gt 0 ]; then
  (umask 002 && PELLIX_BUILD_DIR="$root/build" "${node_test[@]}" "${js_tests[@]}") || failed+=(javascript-umask-002)
fi
echo "== the demo with a umask of 002"
demo_log=$(mktemp)
tsan_tmp=
trap 'rm -f "$demo_log"; [ -n "$tsan_tmp" ] && rm -rf "$tsan_tmp"' EXIT
# Bounded as a test file is: ended after 15 minutes (and killed 30 s later if it lingers).
if (umask 002 && PELLIX_BUILD_DIR="$root/build" timeout --foreground -k 30 900 node scripts/demo.js >"$demo_log" 2>&1); then
  tail -n 1 "$demo_log"
else
  cat "$demo_log"
  failed+=(demo-umask-002)
fi
rm -f "$demo_log"

if [ "${SANITIZERS:-1}" != "0" ]; then
  echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  if BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_ARGS="-DPELLIX_SANITIZE=address -DPELLIX_BUILD_ADDONS=OFF" \
      bash scripts/setup.sh >/dev/null; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" || failed+=(asan)
  else
    failed+=(asan-build)
  fi
  echo "== threaded native tests under ThreadSanitizer"
  if BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_ARGS="-DPELLIX_SANITIZE=thread -DPELLIX_BUILD_ADDONS=OFF" \
      bash scripts/setup.sh >/dev/null; then
    # ThreadSanitizer's runtime makes a file in TMPDIR as each process starts
    # (tsan.rodata.<pid>) and removes it at once; a process killed in between (tests kill
    # children at chosen moments) leaves it behind. They go in a folder of the run's own.
    tsan_tmp=$(mktemp -d)
    TMPDIR=$tsan_tmp TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads || failed+=(tsan)
    rm -rf "$tsan_tmp"
  else
    failed+=(tsan-build)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
