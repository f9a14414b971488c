#!/usr/bin/env bash
# Builds the Debian package (scripts/package) and checks it: that a build
# carrying the stand-in firmware is refused unless asked for as the test
# package, which is named and described as such; the files and where they go,
# the udev rule's ID pairs, the dependencies shlibdeps found, the hardening
# flags (hardening-check), lintian with warnings failing, desktop-file-validate
# and appstreamcli, the licence texts of what the programs compile in; then
# installs it with dpkg -i (the maintainer scripts ask udev to apply the rule),
# runs the installed command line, and removes it. A package of this program
# that was installed before (the test package or the real one, which it
# replaces) is put back as it was, on failure too: it is saved with
# dpkg-repack before anything is installed.
# Usage: tests/package/check_package.sh [BUILD_DIR]
#   BUILD_DIR is the test build, whose simulated bus the installed program is
#   run on; the package is built in PACKAGE_BUILD_DIR (build-package).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR_OF_TESTS="${1:-build}"
BUILD_DIR="${PACKAGE_BUILD_DIR:-build-package}"
export PACKAGE_BUILD_DIR="$BUILD_DIR"
NAME=pelk-mic-updater-stand-in

WORK_DIR=""
INSTALLED_HERE=0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo -n"
# The packages of this program installed before the test, saved as .debs.
SAVED_PACKAGES=()
cleanup() {
    if [ "$INSTALLED_HERE" = 1 ]; then
        $SUDO env PATH="$WORK_DIR/bin:$PATH" dpkg -r "$NAME" >/dev/null || echo "FAIL: dpkg -r $NAME" >&2
    fi
    if [ ${#SAVED_PACKAGES[@]} -gt 0 ]; then
        $SUDO dpkg -i "${SAVED_PACKAGES[@]}" >/dev/null ||
            echo "FAIL: could not put back ${SAVED_PACKAGES[*]}" >&2
    fi
    rm -rf ${WORK_DIR:+"$WORK_DIR"}
}
trap cleanup EXIT
WORK_DIR="$(mktemp -d)"
# udevadm as the maintainer scripts see it: it notes how it was called.
mkdir "$WORK_DIR/bin"
printf '#!/bin/sh\necho "$*" >>"%s/udevadm.txt"\n' "$WORK_DIR" >"$WORK_DIR/bin/udevadm"
chmod 755 "$WORK_DIR/bin/udevadm"
fail() {
    echo "FAIL: package: $*" >&2
    exit 1
}

# Without --stand-in, the stand-in image is refused before anything is built.
if scripts/package >"$WORK_DIR/refused.txt" 2>&1; then
    fail "scripts/package made a package of the stand-in firmware without --stand-in"
fi
# shellcheck disable=SC2015 # fails unless every check before || holds
grep -q "scripts/package: refused. This build carries the stand-in firmware image" "$WORK_DIR/refused.txt" &&
    grep -q "scripts/package --stand-in" "$WORK_DIR/refused.txt" ||
    { cat "$WORK_DIR/refused.txt" >&2; fail "the refusal does not say why and what to do"; }
DEB="$(scripts/package --stand-in 2>"$WORK_DIR/package.txt" | tail -n1)" ||
    { cat "$WORK_DIR/package.txt" >&2; fail "scripts/package --stand-in failed"; }

# cpack itself refuses too, for whoever runs it on such a build: the tree
# just built, configured as a real package again.
cmake -S . -B "$BUILD_DIR" -DSTAND_IN_PACKAGE=OFF >/dev/null
if cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$WORK_DIR/cpack" >"$WORK_DIR/cpack.txt" 2>&1; then
    fail "cpack packaged the stand-in firmware"
fi
grep -q "make a test package" "$WORK_DIR/cpack.txt" || { cat "$WORK_DIR/cpack.txt" >&2; fail "cpack's refusal"; }
cmake -S . -B "$BUILD_DIR" -DSTAND_IN_PACKAGE=ON >/dev/null
[ -f "$DEB" ] || fail "scripts/package's last line is not a file: $DEB"
echo "package: $DEB"
[ "$(dpkg-deb -f "$DEB" Package)" = "$NAME" ] || fail "the test package is called $(dpkg-deb -f "$DEB" Package)"
# Read whole first: grep -q ends at the match, and the writer's SIGPIPE would
# fail the pipeline (pipefail).
description="$(dpkg-deb -f "$DEB" Description)"
grep -q "^ TEST PACKAGE, not for a real microphone: it carries a stand-in firmware$" <<<"$description" ||
    fail "the description does not say it is a test package: $(dpkg-deb -f "$DEB" Description)"

# shellcheck source=scripts/build-helpers.sh
source "$(dirname "$0")/../../scripts/build-helpers.sh"
hex4() { printf '%04x' "$(($1))"; }
VENDOR="$(hex4 "$(cache_value "$BUILD_DIR" MIC_VENDOR_ID)")"
PRODUCT="$(hex4 "$(cache_value "$BUILD_DIR" MIC_PRODUCT_ID)")"
APP_ID="$(cache_value "$BUILD_DIR" APP_ID)"
ICON="$(cache_value "$BUILD_DIR" APP_ICON_NAME)"

# Where every file goes.
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$WORK_DIR/files.txt"
expected_files=(
    /usr/bin/pelk-mic-updater
    /usr/bin/pelk-mic-updater-cli
    /usr/lib/udev/rules.d/70-pelk-mic-updater.rules
    "/usr/share/applications/$APP_ID.desktop"
    "/usr/share/metainfo/$APP_ID.metainfo.xml"
    "/usr/share/doc/$NAME/copyright"
    "/usr/share/doc/$NAME/changelog.gz"
    /usr/share/man/man1/pelk-mic-updater.1.gz
    /usr/share/man/man1/pelk-mic-updater-cli.1.gz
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
# Debian's hardening: fortified functions, stack protector, full RELRO (-z now), PIE.
for program in pelk-mic-updater pelk-mic-updater-cli; do
    # Control-flow protection is left out: bookworm's dpkg-buildflags has no such flag yet.
    hardening-check --nocfprotection "$WORK_DIR/root/usr/bin/$program" || fail "$program lacks hardening flags"
done
# shellcheck disable=SC2015 # fails unless every check before || holds
man --warnings -l "$WORK_DIR/root/usr/share/man/man1/pelk-mic-updater.1.gz" >/dev/null 2>"$WORK_DIR/man.txt" &&
    [ ! -s "$WORK_DIR/man.txt" ] || fail "the window's manual page: $(cat "$WORK_DIR/man.txt")"
# shellcheck disable=SC2015 # fails unless every check before || holds
LC_ALL=C MANWIDTH=100 man --warnings -l "$WORK_DIR/root/usr/share/man/man1/pelk-mic-updater-cli.1.gz" \
    >"$WORK_DIR/cli-man.txt" 2>"$WORK_DIR/man.txt" && [ ! -s "$WORK_DIR/man.txt" ] ||
    fail "the command line's manual page: $(cat "$WORK_DIR/man.txt")"
for text in "--help" "--version" "status" "--json" "update" "--allow-downgrade" "--wait" "--repeat" "EXIT STATUS"; do
    grep -q -- "$text" "$WORK_DIR/cli-man.txt" || fail "the command line's manual page lacks $text"
done
# The copyright file holds, besides the program's own notice, the Debian
# copyright file of each library whose headers the programs compile in.
COPYRIGHT="$WORK_DIR/root/usr/share/doc/$NAME/copyright"
grep -q "^Copyright: 2026 PELK$" "$COPYRIGHT" || fail "the copyright file lacks the program's own notice"
for header in spdlog/spdlog.h fmt/format.h CLI/CLI.hpp nlohmann/json.hpp; do
    owner="$(dpkg -S "/usr/include/$header" | head -n1 | cut -d: -f1)"
    [ -n "$owner" ] || fail "no package holds /usr/include/$header"
    python3 - "$COPYRIGHT" "/usr/share/doc/$owner/copyright" <<'PY' || fail "the copyright file lacks $owner's copyright text (for $header)"
import sys
whole, part = (open(p, encoding="utf-8").read() for p in sys.argv[1:3])
sys.exit(0 if part.strip() and part in whole else 1)
PY
done
# Warnings fail too (no tag is overridden).
lintian --fail-on error,warning "$DEB" ||
    fail "lintian reports errors or warnings"

# Installed on this machine: the command line runs from /usr/bin.
if [ -n "$SUDO" ] && ! sudo -n true 2>/dev/null; then
    fail "installing with dpkg -i needs root or password-less sudo"
fi
# The test package replaces the real one: both are put back as they were.
mkdir "$WORK_DIR/saved"
for package in pelk-mic-updater pelk-mic-updater-stand-in; do
    [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] || continue
    (cd "$WORK_DIR/saved" && $SUDO dpkg-repack "$package" >/dev/null) || fail "cannot save the installed $package"
    saved=("$WORK_DIR/saved/${package}_"*.deb)
    [ -f "${saved[0]}" ] || fail "dpkg-repack made no .deb of $package"
    SAVED_PACKAGES+=("${saved[0]}")
    echo "package: $package was installed; it is put back afterwards"
done
INSTALLED_HERE=1
$SUDO env PATH="$WORK_DIR/bin:$PATH" dpkg -i "$DEB" || fail "dpkg -i"
expected_udevadm="control --reload-rules
trigger --subsystem-match=hidraw --action=change"
[ "$(cat "$WORK_DIR/udevadm.txt" 2>/dev/null)" = "$expected_udevadm" ] ||
    fail "installing did not have udev apply the rule: $(cat "$WORK_DIR/udevadm.txt" 2>/dev/null)"
rm -f "$WORK_DIR/udevadm.txt"
[ "$(command -v pelk-mic-updater-cli)" = /usr/bin/pelk-mic-updater-cli ] || fail "pelk-mic-updater-cli is not /usr/bin's"
version="$(/usr/bin/pelk-mic-updater-cli --version)" || fail "the installed pelk-mic-updater-cli --version failed"
[ "$version" = "pelk-mic-updater-cli $(dpkg-deb -f "$DEB" Version) (carries firmware v1.07)" ] ||
    fail "the installed program says: $version"
[ -f /usr/lib/udev/rules.d/70-pelk-mic-updater.rules ] || fail "the rule is not installed"
# It links the shared hidapi, so the simulated bus can stand in for it.
status_output="$(env LD_PRELOAD="$BUILD_DIR_OF_TESTS/tests/hidsim/libhidsim_preload.so" HIDSIM=mic=0x0104 \
    XDG_STATE_HOME="$WORK_DIR/state" /usr/bin/pelk-mic-updater-cli status)" || fail "the installed status failed"
[ "$status_output" = "Firmware carried: v1.07
Installed version: v1.04" ] || fail "the installed status said: $status_output"
# Removing it has udev take the access back.
$SUDO env PATH="$WORK_DIR/bin:$PATH" dpkg -r "$NAME" >/dev/null || fail "dpkg -r"
INSTALLED_HERE=0
[ "$(cat "$WORK_DIR/udevadm.txt" 2>/dev/null)" = "$expected_udevadm" ] ||
    fail "removing did not have udev drop the rule: $(cat "$WORK_DIR/udevadm.txt" 2>/dev/null)"
[ ! -e /usr/lib/udev/rules.d/70-pelk-mic-updater.rules ] || fail "the rule stayed after removal"
echo "PASS: package $(basename "$DEB")"
