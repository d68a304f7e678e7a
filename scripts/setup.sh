#!/usr/bin/env bash
# Sets a fresh Debian 12 machine up for the project and builds it. Idempotent:
# packages already present are not installed again, and the build is incremental.
#   BUILD_DIR   build folder (default: build)
#   BUILD_TYPE  CMake build type (default: RelWithDebInfo)
#   CMAKE_ARGS  extra arguments for the CMake configure step
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
# What an ordinary user who cannot install packages is told: the packages and the command
# an administrator runs. Status 3: nothing was built.
need_administrator() {  # reason, packages...
  local reason=$1
  shift
  {
    echo "setup: these packages are missing: $*"
    echo "setup: $reason. An administrator installs them with:"
    echo "  apt-get install -y --no-install-recommends $*"
    echo "setup: then run this command again."
  } >&2
  exit 3
}

# apt packages: install only what is missing.
mapfile -t wanted < <(grep -v '^\s*#' scripts/apt-packages.txt | sed 's/\s*#.*//' | awk 'NF' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  # node and npm may come from outside Debian's packages; the commands are what matter.
  case "$pkg" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    need_administrator "this user is not root and has no sudo to install them" "${missing[@]}"
  fi
  echo "setup: installing ${missing[*]}"
  if ! { as_root apt-get update -qq &&
         as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
    [ "$(id -u)" -eq 0 ] && { echo "setup: apt-get could not install ${missing[*]}" >&2; exit 1; }
    need_administrator "sudo could not install them for this user" "${missing[@]}"
  fi
fi

# npm packages: node-addon-api and node-api-headers, from the committed lock file.
stamp=node_modules/.pellix-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

build_dir=${BUILD_DIR:-build}
# A build folder configured for another source or build folder (the build folder of a
# checkout copied with it, say) is one CMake refuses to configure again: its cache names
# the other folders, and so do paths kept in it. Its cache and CMake's own folder go
# (nothing else, and nothing outside the build folder) and it is configured afresh.
cache="$build_dir/CMakeCache.txt"
if [ -f "$cache" ]; then
  cached_build=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  cached_source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  if ! [ "$cached_build" -ef "$build_dir" ] || ! [ "$cached_source" -ef "$root" ]; then
    echo "setup: $build_dir was configured for $cached_source (build folder $cached_build); configuring it again for $root"
    rm -rf -- "$cache" "$build_dir/CMakeFiles"
  fi
fi
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$jobs"
