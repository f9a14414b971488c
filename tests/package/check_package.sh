#!/usr/bin/env bash
# Builds the Debian package (scripts/package) and checks it: the files and
# where they go, the udev rule's ID pairs, the dependencies shlibdeps found,
# lintian, desktop-file-validate and appstreamcli; then installs it with
# dpkg -i, runs the installed command line, and removes it again.
# Usage: tests/package/check_package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${1:-build}"

WORK_DIR="$(mktemp -d)"
INSTALLED_HERE=0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo -n"
cleanup() {
    if [ "$INSTALLED_HERE" = 1 ]; then
        $SUDO dpkg -r pelk-mic-updater >/dev/null || echo "FAIL: dpkg -r pelk-mic-updater" >&2
    fi
    rm -rf "$WORK_DIR"
}
trap cleanup EXIT
fail() {
    echo "FAIL: package: $*" >&2
    exit 1
}

DEB="$(BUILD_DIR="$BUILD_DIR" scripts/package 2>"$WORK_DIR/package.txt" | tail -n1)" ||
    { cat "$WORK_DIR/package.txt" >&2; fail "scripts/package failed"; }
[ -f "$DEB" ] || fail "scripts/package's last line is not a file: $DEB"
echo "package: $DEB"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
hex4() { printf '%04x' "$(($1))"; }
VENDOR="$(hex4 "$(cache_value MIC_VENDOR_ID)")"
PRODUCT="$(hex4 "$(cache_value MIC_PRODUCT_ID)")"
APP_ID="$(cache_value APP_ID)"
ICON="$(cache_value APP_ICON_NAME)"

# Where every file goes.
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$WORK_DIR/files.txt"
expected_files=(
    /usr/bin/pelk-mic-updater
    /usr/bin/pelk-mic-updater-cli
    /usr/lib/udev/rules.d/70-pelk-mic-updater.rules
    "/usr/share/applications/$APP_ID.desktop"
    "/usr/share/metainfo/$APP_ID.metainfo.xml"
    /usr/share/doc/pelk-mic-updater/copyright
    /usr/share/doc/pelk-mic-updater/changelog.gz
    "/usr/share/icons/hicolor/scalable/apps/$ICON.svg"
)
for picture in assets/icon/icon_*.png; do
    size="$(basename "$picture" .png)"
    size="${size#icon_}"
    expected_files+=("/usr/share/icons/hicolor/${size}x${size}/apps/$ICON.png")
done
printf '%s\n' "${expected_files[@]}" | sort >"$WORK_DIR/expected.txt"
diff -u "$WORK_DIR/expected.txt" "$WORK_DIR/files.txt" || fail "the package's files are not the expected ones"

dpkg-deb -x "$DEB" "$WORK_DIR/root"
# Each icon is the size its folder says.
for picture in "$WORK_DIR"/root/usr/share/icons/hicolor/*x*/apps/*.png; do
    folder="$(basename "$(dirname "$(dirname "$picture")")")"
    python3 - "$picture" "$folder" <<'PY' || fail "$picture is not ${folder}"
import struct, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(24)
width, height = struct.unpack(">II", head[16:24])
sys.exit(0 if head[:8] == b"\x89PNG\r\n\x1a\n" and f"{width}x{height}" == sys.argv[2] else 1)
PY
done

# The rule: hidraw, uaccess, the microphone's IDs and the bootloader's.
RULE="$WORK_DIR/root/usr/lib/udev/rules.d/70-pelk-mic-updater.rules"
rule_for() {
    grep -qxF "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"$1\", ATTRS{idProduct}==\"$2\", TAG+=\"uaccess\"" "$RULE" ||
        fail "the rule has no uaccess line for $1:$2:
$(cat "$RULE")"
}
rule_for "$VENDOR" "$PRODUCT"
rule_for 0416 3f00
[ "$(grep -cv '^\(#.*\)\?$' "$RULE")" = 2 ] || fail "the rule has other lines"

# Dependencies found by shlibdeps from the binaries.
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
for library in libhidapi-hidraw0 libqt6widgets6 libc6; do
    grep -q "\b$library\b" <<<"$DEPENDS" || fail "Depends lacks $library: $DEPENDS"
done

desktop-file-validate "$WORK_DIR/root/usr/share/applications/$APP_ID.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$WORK_DIR/root/usr/share/metainfo/$APP_ID.metainfo.xml" || fail "appstreamcli validate"
lintian --fail-on error "$DEB" || fail "lintian reports errors"

# Installed on this machine: the command line runs from /usr/bin.
if [ -n "$SUDO" ] && ! sudo -n true 2>/dev/null; then
    fail "installing with dpkg -i needs root or password-less sudo"
fi
dpkg-query -W -f='${Status}' pelk-mic-updater 2>/dev/null | grep -q 'install ok installed' || INSTALLED_HERE=1
$SUDO dpkg -i "$DEB" || fail "dpkg -i"
[ "$(command -v pelk-mic-updater-cli)" = /usr/bin/pelk-mic-updater-cli ] || fail "pelk-mic-updater-cli is not /usr/bin's"
version="$(/usr/bin/pelk-mic-updater-cli --version)" || fail "the installed pelk-mic-updater-cli --version failed"
[ "$version" = "pelk-mic-updater-cli $(dpkg-deb -f "$DEB" Version) (carries firmware v1.07)" ] ||
    fail "the installed program says: $version"
[ -f /usr/lib/udev/rules.d/70-pelk-mic-updater.rules ] || fail "the rule is not installed"
# It links the shared hidapi, so the simulated bus can stand in for it.
status_output="$(env LD_PRELOAD="$BUILD_DIR/tests/hidsim/libhidsim_preload.so" HIDSIM=mic=0x0104 \
    XDG_STATE_HOME="$WORK_DIR/state" /usr/bin/pelk-mic-updater-cli status)" || fail "the installed status failed"
[ "$status_output" = "Firmware carried: v1.07
Installed version: v1.04" ] || fail "the installed status said: $status_output"
echo "PASS: package $(basename "$DEB")"
