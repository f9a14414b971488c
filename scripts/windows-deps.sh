# shellcheck shell=bash
# Sourced by scripts/windows-check and scripts/package-msi: the Windows
# libraries that are not Debian packages, made ready once in build-windows-deps/
# and shared by the check build and the real build (at the same depth in the
# tree, so ccache, with CCACHE_BASEDIR at the repository, serves one build's
# objects to the other).

WINDOWS_DEPS_DIR="$PWD/build-windows-deps"
MINGW_QT_DIR="${MINGW_QT_DIR:-../shared/mingw-qt}"
QT_ARCHIVE="$MINGW_QT_DIR/qt6.4.2-mingw-w64-x86_64.tar.xz"
HIDAPI_ARCHIVE="${HIDAPI_ARCHIVE:-../shared/hidapi/hidapi-0.15.0.tar.xz}"
# Where the unpacked Qt (a prefix with bin/, plugins/, lib/cmake/) and the
# installed hidapi (bin/libhidapi.dll, include/hidapi/, lib/cmake/hidapi/) are.
# shellcheck disable=SC2034 # used by the scripts that source this file
QT_DIR="$WINDOWS_DEPS_DIR/mingw-qt/qt"
HIDAPI_DIR="$WINDOWS_DEPS_DIR/hidapi/install"
export CCACHE_BASEDIR="$PWD"

# unpack_if_changed ARCHIVE FOLDER: unpacks ARCHIVE into FOLDER, again only
# when the archive changes. Returns 1 when it cannot.
unpack_if_changed() {
  local archive="$1" folder="$2" sum
  [ -f "$archive" ] || { echo "no $archive" >&2; return 1; }
  sum="$(sha256sum <"$archive" | cut -d' ' -f1)" || return 1
  [ "$(cat "$folder/unpacked-from" 2>/dev/null)" = "$sum" ] && return 0
  echo "unpacking $archive" >&2
  rm -rf "$folder"
  mkdir -p "$folder"
  tar -xJf "$archive" -C "$folder" || { echo "cannot unpack $archive" >&2; return 1; }
  echo "$sum" >"$folder/unpacked-from"
}

# mingw_runtime_dll NAME: where the MinGW-w64 compiler has this runtime DLL.
mingw_runtime_dll() {
  local path
  if ! path="$(x86_64-w64-mingw32-g++-posix -print-file-name="$1")" || ! path="$(readlink -f "$path")" ||
    [ ! -f "$path" ]; then
    echo "the MinGW-w64 compiler has no $1" >&2
    return 1
  fi
  echo "$path"
}

# The Windows Qt from ../shared/mingw-qt, unpacked.
prepare_mingw_qt() {
  unpack_if_changed "$QT_ARCHIVE" "$WINDOWS_DEPS_DIR/mingw-qt"
}

# hidapi 0.15.0 built from its released source with MinGW-w64 and installed
# (a few seconds; again only when the source archive changes).
prepare_hidapi() {
  local folder="$WINDOWS_DEPS_DIR/hidapi"
  local sum
  [ -f "$HIDAPI_ARCHIVE" ] || { echo "no $HIDAPI_ARCHIVE" >&2; return 1; }
  sum="$(sha256sum <"$HIDAPI_ARCHIVE" | cut -d' ' -f1)" || return 1
  [ -f "$HIDAPI_DIR/lib/cmake/hidapi/hidapi-config.cmake" ] && [ "$(cat "$folder/built-from" 2>/dev/null)" = "$sum" ] &&
    return 0
  unpack_if_changed "$HIDAPI_ARCHIVE" "$folder/source" || return 1
  rm -rf "$folder/build" "$HIDAPI_DIR"
  local source_dir=("$folder"/source/hidapi-*)
  if ! cmake -S "${source_dir[0]}" -B "$folder/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$HIDAPI_DIR" >/dev/null ||
    ! cmake --build "$folder/build" >/dev/null || ! cmake --install "$folder/build" >/dev/null; then
    echo "cannot build hidapi from $HIDAPI_ARCHIVE" >&2
    return 1
  fi
  echo "$sum" >"$folder/built-from"
}
