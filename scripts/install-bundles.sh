#!/usr/bin/env bash
# Plays the product's installer: copies the application bundles of a build (Lensward.app,
# with the camera extension and the launch agent inside, Pellix Uninstall.app, and the
# desktop application program Pellix.app) into "/Applications/Pellix" under the platform
# root, each replacing the copy installed before. Whatever the umask, the folders it makes
# get mode 0755 and nothing it installs may be written by the group or others: the system
# runs only programs nobody else could have changed.
#   BUILD_DIR             the build folder (default: build)
#   PELLIX_PLATFORM_ROOT  the platform root (default: ~/.local/share/pellix-platform)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
# As the platform has it: without HOME, the home folder of the user database.
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6 || true)}
if [ -z "${PELLIX_PLATFORM_ROOT:-}" ] && [ -z "$home" ]; then
  echo "install: no home folder known; set PELLIX_PLATFORM_ROOT" >&2
  exit 1
fi
platform_root=${PELLIX_PLATFORM_ROOT:-$home/.local/share/pellix-platform}
dest="$platform_root/Applications/Pellix"

shopt -s nullglob
apps=("$build_dir"/bundles/*.app)
if [ ${#apps[@]} -eq 0 ]; then
  echo "install: no application bundles in $build_dir/bundles (build first)" >&2
  exit 1
fi
# mkdir -p, every folder it makes with mode 0755.
make_dirs() {
  [ -d "$1" ] && return 0
  make_dirs "$(dirname "$1")"
  mkdir -m 0755 "$1"
}
make_dirs "$dest"
for app in "${apps[@]}"; do
  name=$(basename "$app")
  staging="$dest/.$name.installing"
  rm -rf "$staging"
  cp -a "$app" "$staging"
  chmod -R go-w "$staging"
  rm -rf "${dest:?}/$name"
  mv "$staging" "$dest/$name"
  echo "installed $dest/$name"
done
