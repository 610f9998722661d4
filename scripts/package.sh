#!/usr/bin/env bash
# Builds the Debian package of the installation: corvane_<version>_<arch>.deb. The package
# installs the sealed installation under /opt/corvane; its maintainer scripts install and
# enable the systemd unit, and remove the unit and every file of the installation again
# ("dpkg -r" keeps config/ and log/, "dpkg -P" removes them too).
#
#   scripts/package.sh [--maker-key FILE] [--build-dir DIR] [--no-build] [--out DIR]
#
# --maker-key, --build-dir and --no-build as for scripts/install.sh (the key seals the
# package's config/int.dat; seal the updates of the package with the same key). --out: the
# folder the package is written to (default: the build folder).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$repo/build-install"
out=
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --maker-key) pass+=("$1" "${2:?--maker-key needs a file}"); shift 2 ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
    --no-build) pass+=("$1"); shift ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done
build_dir=$(cd "$build_dir" 2>/dev/null && pwd || echo "$build_dir")
out=${out:-$build_dir}
root="$build_dir/package-root"
rm -rf "$root"
"$repo/scripts/install.sh" --no-unit --prefix "$root/opt/corvane" --build-dir "$build_dir" \
  ${pass[@]+"${pass[@]}"}
[ -e "$build_dir/CPackConfig.cmake" ] || {
  echo "package: $build_dir/CPackConfig.cmake is missing (configure the build first)" >&2
  exit 1
}
# dpkg keeps the owners of the staged files: everything belongs to root.
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out" \
  -D CPACK_INSTALLED_DIRECTORIES="$root;." -D CPACK_PACKAGE_DIRECTORY="$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls "$out"/corvane_*.deb
