# shellcheck shell=bash
# What several scripts need, in one place. Sourced by scripts/setup (so by
# every script that sources it) and by the scripts and checks that do not
# install packages (scripts/windows-check, tests/package/check_package.sh).

# CCACHE_LAUNCHER: the CMake setting that compiles through ccache, where it is
# installed; empty otherwise. Use as "${CCACHE_LAUNCHER[@]}".
# shellcheck disable=SC2034 # used by the scripts that source this file
CCACHE_LAUNCHER=()
if command -v ccache >/dev/null; then
  CCACHE_LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths taken relative to the checkout, and the build folder left out of
  # the key: a clone in another folder then reuses what an earlier clone
  # compiled, instead of building everything again.
  CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  export CCACHE_BASEDIR
  export CCACHE_NOHASHDIR=1
fi

# cache_value BUILD_DIR NAME: NAME's value in BUILD_DIR's CMake cache,
# whatever its type (FILEPATH, STRING, STATIC, INTERNAL...); empty if unset.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
