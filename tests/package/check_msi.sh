#!/usr/bin/env bash
# The Windows installer under wine, in a fresh prefix, as a user and an
# administrator meet it: the deployed programs run with nothing on the path;
# the MSI installs silently (files, Start-menu shortcut, Add/Remove Programs
# entry); the installed window and command line run and log to %TEMP%; the
# another build of the same version with another firmware image replaces it
# (one entry, its programs); the next version upgrades it, an older one is
# refused; uninstalling leaves no file, folder or registry entry of its own.
# Also what the installed .exe carries (version resource, manifest, the real
# hidapi), the signatures, and the licence text of every component the MSI
# bundles or the programs compile in.
#
# Environment: DEPLOY_DIR (the deploy folder), MSI, MSI_NEXT, MSI_OLDER (the
# same product at its version, a newer and an older one), MSI_OTHER_IMAGE
# (another build of VERSION that carries another firmware image), VERSION,
# NEXT_VERSION, PRODUCT, MAKER, CERT (the certificate the files were signed
# with), ARTIFACTS, and for the window's run (on a display of its own)
# REFERENCE_SHOT (the check build's window with no microphone, whose status
# line the installed window must show too). The wine prefix is made here,
# in the test's own folder, and removed with it.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

for variable in DEPLOY_DIR MSI MSI_NEXT MSI_OLDER MSI_OTHER_IMAGE VERSION NEXT_VERSION PRODUCT MAKER CERT ARTIFACTS \
  REFERENCE_SHOT; do
  [ -n "${!variable:-}" ] || { echo "check_msi: $variable is not set" >&2; exit 2; }
done
# winemenubuilder would copy the Start-menu shortcut into the Linux desktop's
# menus (and record that in the registry): wine's doing, not the installer's.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Nothing of the build machine's may help the programs find their DLLs.
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM DISPLAY TMP TEMP
mkdir -p "$ARTIFACTS"
WORK_DIR=""
clean_up() {
  [ -z "$WORK_DIR" ] || { wineserver --kill >/dev/null 2>&1; wineserver --wait >/dev/null 2>&1; rm -rf "$WORK_DIR"; }
  true
}
trap clean_up EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
WORK_DIR="$(mktemp -d)" || exit 1
export WINEPREFIX="$WORK_DIR/wineprefix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

INSTALL_DIR_WINDOWS="C:\\Program Files\\$MAKER\\$PRODUCT"
INSTALL_DIR="$WINEPREFIX/drive_c/Program Files/$MAKER/$PRODUCT"
PROGRAM_FILES="libgcc_s_seh-1.dll
libhidapi.dll
libstdc++-6.dll
libwinpthread-1.dll
pelk-mic-updater-cli.exe
pelk-mic-updater.exe
platforms/qwindows.dll
Qt6Core.dll
Qt6Gui.dll
Qt6Svg.dll
Qt6Widgets.dll"
# What each shipped part needs a licence text for, and that text's file in
# licences\: the programs compile in spdlog, fmt, CLI11 and nlohmann/json;
# the DLLs are Qt's (qtbase and Qt SVG), hidapi's and the MinGW-w64 runtime's.
LICENCES_NEEDED="pelk-mic-updater.exe spdlog fmt CLI11 nlohmann-json
pelk-mic-updater-cli.exe spdlog fmt CLI11 nlohmann-json
Qt6Core.dll Qt
Qt6Gui.dll Qt
Qt6Widgets.dll Qt
platforms/qwindows.dll Qt
Qt6Svg.dll Qt Qt-SVG
libhidapi.dll hidapi
libstdc++-6.dll GCC-runtime
libgcc_s_seh-1.dll GCC-runtime
libwinpthread-1.dll winpthreads"

# ---- what the programs carry, before anything runs ----
step "version resource, manifest and signatures"
for exe in pelk-mic-updater pelk-mic-updater-cli; do
  file="$DEPLOY_DIR/$exe.exe"
  headers="$(x86_64-w64-mingw32-objdump -p "$file")"
  # Resource types 16 (version) and 24 (manifest) in the resource directory.
  grep -q "Entry: ID: 0x000010," <<<"$headers" || fail "$exe.exe has no version resource"
  grep -q "Entry: ID: 0x000018," <<<"$headers" || fail "$exe.exe has no manifest"
  grep -qx $'\tDLL Name: libhidapi.dll' <<<"$headers" || fail "$exe.exe does not use libhidapi.dll"
  resources="$(x86_64-w64-mingw32-windres -i "$file" -O rc)" || fail "windres cannot read $exe.exe back"
  for value in "\"ProductName\", \"$PRODUCT\"" "\"CompanyName\", \"$MAKER\"" "\"FileVersion\", \"$VERSION\"" \
    "\"ProductVersion\", \"$VERSION\"" "\"OriginalFilename\", \"$exe.exe\"" "\"LegalCopyright\", "; do
    grep -qF "VALUE $value" <<<"$resources" || fail "$exe.exe's version resource lacks $value"
  done
  grep -q "FILEVERSION ${VERSION//./, }, 0" <<<"$resources" || fail "$exe.exe's binary file version is not $VERSION"
  # windres writes the manifest (type 24) as quoted lines, quotes doubled.
  manifest="$(sed -n '/^1 24 \/\* RT_MANIFEST \*\//,/^END/p' <<<"$resources" | sed 's/""/"/g')"
  for text in 'level="asInvoker"' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' '>PerMonitorV2<'; do
    grep -qF "$text" <<<"$manifest" || fail "$exe.exe's manifest lacks $text"
  done
done
if packaging/windows/check-real-program "$DEPLOY_DIR/pelk-mic-updater.exe" "$DEPLOY_DIR/pelk-mic-updater-cli.exe"; then :; else
  fail "the deploy folder holds a program with the simulated bus"
fi

# verify_signed FILE: signed by the test certificate; a copy with one byte
# changed (past the headers, before the signature) is not.
verify_signed() {
  osslsigncode verify -CAfile "$CERT" -in "$1" >"$WORK_DIR/verify.txt" 2>&1 ||
    { cat "$WORK_DIR/verify.txt" >&2; fail "$1 does not verify against the test certificate"; }
  local tampered
  tampered="$WORK_DIR/tampered-$(basename "$1")"
  cp "$1" "$tampered"
  local offset=$(($(stat -c %s "$1") / 3))
  local byte
  byte=$(od -An -tu1 -j "$offset" -N1 "$tampered" | tr -d ' ')
  # shellcheck disable=SC2059 # the format is the new byte's octal escape: printf writes that byte
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$tampered" bs=1 seek="$offset" conv=notrunc status=none
  if osslsigncode verify -CAfile "$CERT" -in "$tampered" >/dev/null 2>&1; then
    fail "$1 with one byte changed still verifies"
  fi
}
for file in "$DEPLOY_DIR/pelk-mic-updater.exe" "$DEPLOY_DIR/pelk-mic-updater-cli.exe" "$MSI" "$MSI_NEXT" "$MSI_OLDER"; do
  verify_signed "$file"
done

# ---- a fresh prefix: a Windows with nothing else ----
step "fresh wine prefix"
mkdir "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 || fail "wineboot failed"
wineserver --persistent
windows_temp="$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')"
LOG="$(winepath -u "$windows_temp" 2>/dev/null)/pelk_usb_mic_firmware.log"
case "$LOG" in "$WINEPREFIX"/*) ;; *) fail "wine's %TEMP% ($windows_temp) is not in the prefix" ;; esac

# hidapi 0.15's hid_init looks up cfgmgr32's CM_Get_Device_Interface_PropertyW,
# which wine 8 (Debian 12's) lacks. There the real programs start, with every
# DLL found, and report that the HID library cannot start (the start-up
# failure: the critical-error line, exit status 101), as they would on a
# Windows with a broken HID stack. A wine that has it has no microphone to
# show, and then the programs must say "Error: Microphone not connected.".
if x86_64-w64-mingw32-objdump -p "$WINEPREFIX/drive_c/windows/system32/cfgmgr32.dll" |
  grep -qE '[ .]CM_Get_Device_Interface_PropertyW$'; then
  HID_UNDER_WINE=works
else
  HID_UNDER_WINE=fails
  echo "note: this wine's cfgmgr32 lacks CM_Get_Device_Interface_PropertyW: hidapi 0.15 cannot start under it," \
    "so the real programs are expected to report that instead of \"no microphone\""
fi

# cli PROGRAM ARGUMENTS...: standard output in $WORK_DIR/out.txt, without the CRs; STATUS.
cli() {
  STATUS=0
  wine "$@" >"$WORK_DIR/out.raw" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
  tr -d '\r' <"$WORK_DIR/out.raw" >"$WORK_DIR/out.txt"
}
# expect_no_device WHAT: after `status --json`, no microphone (or, where
# wine's HID stack cannot start hidapi, the HID library's start-up failure).
expect_no_device() {
  if [ "$HID_UNDER_WINE" = works ]; then
    [ "$STATUS" = 3 ] || fail "$1: exit status $STATUS, expected 3 (nothing connected): $(cat "$WORK_DIR/out.txt" "$WORK_DIR/err.txt")"
    grep -qF '"device":"none"' "$WORK_DIR/out.txt" || fail "$1 printed: $(cat "$WORK_DIR/out.txt")"
  else
    [ "$STATUS" = 101 ] || fail "$1: exit status $STATUS, expected 101 (HID library cannot start): $(cat "$WORK_DIR/out.txt" "$WORK_DIR/err.txt")"
    grep -qF "Failed to update due to a critical error." "$WORK_DIR/err.txt" || fail "$1 said: $(cat "$WORK_DIR/err.txt")"
  fi
}
DEVICE_STATE_RECORD="MIC_DEVICE_STATE: NotConnected"
[ "$HID_UNDER_WINE" = works ] || DEVICE_STATE_RECORD="UPDATER_ERROR_RESPONSE: HidApi(Initialization)"

step "the deploy folder's programs, with nothing on the path"
cli "$DEPLOY_DIR/pelk-mic-updater-cli.exe" status --json
expect_no_device "the deployed command line"
grep -q "INFO Started pelk-mic-updater $VERSION on .*hidapi 0\.15\.0" "$LOG" ||
  fail "the log does not say hidapi 0.15.0 runs: $(grep Started "$LOG")"

# What the prefix holds: its files and folders, and its registry (the times
# wine stamps on keys it merely touched left out).
snapshot() {  # NAME
  (cd "$WINEPREFIX/drive_c" && find . | LC_ALL=C sort) >"$WORK_DIR/$1.files"
  # The registry files are written when the wineserver ends.
  wineserver --kill
  wineserver --wait
  cat "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | grep -v '^#time=' | sed -e 's/^\(\[.*\]\) [0-9]*$/\1/' \
    >"$WORK_DIR/$1.registry"
  wineserver --persistent
  # Wine's own session (services, the plug-and-play and device services,
  # the desktop) is started here and waited for, as scripts/windows-check's
  # restart_wine does: otherwise the next program starts it in the background
  # and runs beside its start-up. Twice, on a loaded machine, the first
  # installed program then ended as it should and was killed by wine
  # (status 137) as it exited.
  wineboot >/dev/null 2>&1 </dev/null
}
snapshot before

# ---- install ----
step "silent install"
wine msiexec /i "$(winepath -w "$MSI")" /qn || fail "msiexec /i /qn failed with status $?"
[ -d "$INSTALL_DIR" ] || fail "nothing in $INSTALL_DIR_WINDOWS"
SHIPPED_FILES="$PROGRAM_FILES
$(cd "$DEPLOY_DIR" && find licences -type f)"
installed="$(cd "$INSTALL_DIR" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
[ "$installed" = "$(LC_ALL=C sort <<<"$SHIPPED_FILES")" ] || fail "installed files:
$installed"
for file in $SHIPPED_FILES; do
  cmp -s "$INSTALL_DIR/$file" "$DEPLOY_DIR/$file" || fail "installed $file differs from the deploy folder's"
done

step "licence texts"
# Every shipped program or DLL is in the table above, and each text it needs
# is installed, holds the component's own licence (the copyright file of the
# Debian package the build took it from, or hidapi's licence files), and
# carries the full texts those files refer to.
for file in $PROGRAM_FILES; do
  grep -q "^$file " <<<"$LICENCES_NEEDED" || fail "no licence text is named for $file"
done
while read -r file components; do
  for component in $components; do
    [ -s "$INSTALL_DIR/licences/$component.txt" ] || fail "$file: no licences\\$component.txt installed"
  done
done <<<"$LICENCES_NEEDED"
expect_licence_from() {  # COMPONENT PATH-THE-BUILD-USED
  local package
  package="$(dpkg -S "$2" 2>/dev/null | head -n1 | cut -d: -f1)"
  [ -n "$package" ] || fail "no Debian package holds $2"
  # After the two lines that say where it comes from.
  cmp -s <(tail -n +3 "$INSTALL_DIR/licences/$1.txt") "/usr/share/doc/$package/copyright" ||
    fail "licences\\$1.txt is not $package's copyright file"
}
expect_licence_from spdlog /usr/include/spdlog/spdlog.h
expect_licence_from fmt /usr/include/fmt/format.h
expect_licence_from CLI11 /usr/include/CLI/CLI.hpp
expect_licence_from nlohmann-json /usr/include/nlohmann/json.hpp
expect_licence_from Qt '*/libQt6Core.so.6'
expect_licence_from Qt-SVG '*/libQt6Svg.so.6'
expect_licence_from GCC-runtime "$(readlink -f "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
expect_licence_from winpthreads "$(readlink -f "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
# shellcheck disable=SC2015 # fails unless every check before || holds
grep -q "^HIDAPI can be used under one of three licenses\.$" "$INSTALL_DIR/licences/hidapi.txt" &&
  grep -q "^Copyright (c) 2010, Alan Ott, Signal 11 Software$" "$INSTALL_DIR/licences/hidapi.txt" ||
  fail "licences\\hidapi.txt lacks hidapi's licence"
for licence in LGPL-3 GPL-3; do
  cmp -s "$INSTALL_DIR/licences/$licence.txt" "/usr/share/common-licenses/$licence" ||
    fail "licences\\$licence.txt is not the full $licence text"
done

# The shortcut: in the common Start menu on Windows; wine's msi puts a
# per-machine one in the user's.
shortcut=""
for folder in "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs" \
  "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs; do
  [ -f "$folder/$PRODUCT.lnk" ] && shortcut="$folder/$PRODUCT.lnk"
done
[ -n "$shortcut" ] || fail "no Start-menu shortcut \"$PRODUCT\""
python3 - "$shortcut" "$INSTALL_DIR_WINDOWS\\pelk-mic-updater.exe" <<'PYTHON' || fail "the shortcut does not start the installed program"
import sys
data = open(sys.argv[1], "rb").read()
target = sys.argv[2].lower()
text = (data.decode("latin-1") + data.decode("utf-16-le", "replace") + data[1:].decode("utf-16-le", "replace")).lower()
sys.exit(0 if target in text else 1)
PYTHON

# uninstall_entries: "version|publisher|help link|about link|icon" per
# Add/Remove Programs entry named PRODUCT; the icon is the one Windows
# Installer registered for the product (ProductIcon), which the list shows.
uninstall_entries() {
  rm -f "$WORK_DIR/uninstall.reg" "$WORK_DIR/products.reg"
  wine regedit /E "$(winepath -w "$WORK_DIR/uninstall.reg")" \
    'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall' >/dev/null 2>&1
  wine regedit /E "$(winepath -w "$WORK_DIR/products.reg")" 'HKEY_CLASSES_ROOT\Installer\Products' >/dev/null 2>&1
  python3 - "$WORK_DIR/uninstall.reg" "$WORK_DIR/products.reg" "$PRODUCT" "$WORK_DIR/product-codes" <<'PYTHON'
import re, sys
def keys(path):  # {key name: {value name: text}}
    try:
        text = open(path, "rb").read().decode("utf-16")
    except FileNotFoundError:
        return {}
    blocks = re.split(r"\r?\n(?=\[)", text)
    return {block.splitlines()[0]: dict(re.findall(r'^"([^"]+)"="((?:[^"\\]|\\.)*)"', block, re.M)) for block in blocks if block.startswith("[")}
icons = [v.get("ProductIcon", "") for v in keys(sys.argv[2]).values() if v.get("ProductName") == sys.argv[3]]
with open(sys.argv[4], "a") as codes:  # every product code seen, for the search after the uninstall
    for name, values in keys(sys.argv[1]).items():
        if values.get("DisplayName") == sys.argv[3]:
            codes.write(" ".join(re.findall(r"\{[0-9A-F-]{36}\}", name)) + "\n")
            fields = [values.get(k, "") for k in ("DisplayVersion", "Publisher", "HelpLink", "URLInfoAbout")]
            print("|".join(fields + [icons[0].replace(2 * chr(92), chr(92)) if len(icons) == 1 else ""]))
PYTHON
}
entries="$(uninstall_entries)"
[ "$(grep -c . <<<"$entries")" = 1 ] || fail "Add/Remove Programs entries: $entries"
IFS='|' read -r entry_version entry_publisher entry_help entry_about entry_icon <<<"$entries"
[ "$entry_version" = "$VERSION" ] || fail "Add/Remove Programs says version $entry_version"
[ "$entry_publisher" = "$MAKER" ] || fail "Add/Remove Programs says publisher $entry_publisher"
# shellcheck disable=SC2015 # fails unless every check before || holds
[ -n "$entry_icon" ] && cmp -s "$(winepath -u "$entry_icon" 2>/dev/null)" assets/icon/app.ico ||
  fail "Add/Remove Programs has not the program's icon: \"$entry_icon\""
# shellcheck disable=SC2015 # fails unless every check before || holds
[ -n "$entry_help" ] && [ "$entry_help" = "$entry_about" ] || fail "Add/Remove Programs has no support page"
for exe in pelk-mic-updater pelk-mic-updater-cli; do
  verify_signed "$INSTALL_DIR/$exe.exe"
done

step "the installed command line"
rm -f "$LOG"
cli "$INSTALL_DIR_WINDOWS\\pelk-mic-updater-cli.exe" status --json
expect_no_device "the installed command line's status --json"
[ -f "$LOG" ] || fail "no log in wine's %TEMP% ($windows_temp)"
grep -qF "$DEVICE_STATE_RECORD" "$LOG" || fail "the log lacks: $DEVICE_STATE_RECORD"

step "the installed window"
# The e2e scenario runs the window from its installed path on a display of its own.
APP="$INSTALL_DIR_WINDOWS\\pelk-mic-updater.exe" FIRMWARE=/dev/null ARTIFACTS="$ARTIFACTS/window" \
  REFERENCE_SHOT="$REFERENCE_SHOT" HID_UNDER_WINE="$HID_UNDER_WINE" \
  bash tests/e2e/run_e2e_windows.sh installed_no_microphone || fail "the installed window"

# ---- another build of this version: another firmware image ----
step "another build of $VERSION with another firmware image replaces it"
msiextract -C "$WORK_DIR/other" "$MSI_OTHER_IMAGE" >/dev/null || fail "msiextract cannot read $MSI_OTHER_IMAGE"
for exe in pelk-mic-updater pelk-mic-updater-cli; do
  other="$(find "$WORK_DIR/other" -name "$exe.exe" | head -n1)"
  [ -f "$other" ] || fail "$MSI_OTHER_IMAGE holds no $exe.exe"
  # Otherwise this step would show nothing.
  ! cmp -s "$other" "$INSTALL_DIR/$exe.exe" || fail "the other build's $exe.exe is the installed one"
done
wine msiexec /i "$(winepath -w "$MSI_OTHER_IMAGE")" /qn || fail "installing the other build failed with status $?"
entries="$(uninstall_entries)"
# shellcheck disable=SC2015 # fails unless every check before || holds
[ "$(grep -c . <<<"$entries")" = 1 ] && [ "$entries" = "$VERSION|${entries#*|}" ] ||
  fail "after the other build, Add/Remove Programs entries: $entries"
for exe in pelk-mic-updater pelk-mic-updater-cli; do
  cmp -s "$(find "$WORK_DIR/other" -name "$exe.exe" | head -n1)" "$INSTALL_DIR/$exe.exe" ||
    fail "the installed $exe.exe is not the other build's"
done

# ---- upgrade and downgrade ----
step "upgrade to $NEXT_VERSION"
wine msiexec /i "$(winepath -w "$MSI_NEXT")" /qn || fail "the upgrade failed with status $?"
entries="$(uninstall_entries)"
# shellcheck disable=SC2015 # fails unless every check before || holds
[ "$entries" = "$NEXT_VERSION|${entries#*|}" ] && [ "$(grep -c . <<<"$entries")" = 1 ] ||
  fail "after the upgrade, Add/Remove Programs entries: $entries"
cli "$INSTALL_DIR_WINDOWS\\pelk-mic-updater-cli.exe" status --json
expect_no_device "the command line after the upgrade"

step "an older version is refused"
status=0
wine msiexec /i "$(winepath -w "$MSI_OLDER")" /qn /l*v "$(winepath -w "$WORK_DIR/downgrade.log")" || status=$?
[ "$status" != 0 ] || fail "the older version installed over the newer one"
# Refused by the launch condition on the newer product found, whose message a
# user sees (wine's log leaves the message itself out).
grep -qaE "WIX_DOWNGRADE_DETECTED = \{[0-9A-F-]{36}\}" "$WORK_DIR/downgrade.log" ||
  fail "the refusal was not for the newer version installed"
# shellcheck disable=SC2015 # fails unless every check before || holds
grep -qaF "NOT WIX_DOWNGRADE_DETECTED" "$MSI_OLDER" &&
  grep -qaF "A newer version of [ProductName] is already installed. Uninstall it first to install this older version." "$MSI_OLDER" ||
  fail "the MSI does not say why it refuses a downgrade"
entries="$(uninstall_entries)"
# shellcheck disable=SC2015 # fails unless every check before || holds
[ "$entries" = "$NEXT_VERSION|${entries#*|}" ] && [ "$(grep -c . <<<"$entries")" = 1 ] ||
  fail "after the refused downgrade, Add/Remove Programs entries: $entries"

# ---- uninstall ----
step "uninstall"
wine msiexec /x "$(winepath -w "$MSI_NEXT")" /qn || fail "msiexec /x failed with status $?"
snapshot after
# Windows Installer's own cache folder appears with the first install and stays.
if ! diff <(grep -vx './windows/Installer' "$WORK_DIR/before.files") \
  <(grep -vx './windows/Installer' "$WORK_DIR/after.files") >"$WORK_DIR/files.diff"; then
  cat "$WORK_DIR/files.diff" >&2
  fail "files or folders changed by installing and uninstalling"
fi
# Wine rewrites its own device keys at every start, so rather than a diff the
# registry is searched for anything that names what the installer wrote: the
# product, the maker's folder, and its codes (upgrade, product, components),
# as GUIDs and in Windows Installer's packed form.
touch "$WORK_DIR/product-codes"
# shellcheck disable=SC2046 # each code found is an argument of its own
python3 - "$WORK_DIR/after.registry" "$MAKER" "$PRODUCT" \
  $(grep -oE '[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}' packaging/windows/installer.wxs scripts/package-msi | cut -d: -f2) \
  $(cat "$WORK_DIR/product-codes") <<'PYTHON' || fail "the uninstall left registry entries"
import re, sys
after = open(sys.argv[1], encoding="utf-8", errors="replace").read()
def packed(guid):
    parts = guid.strip("{}").split("-")
    flip = lambda text: "".join(text[i + 1] + text[i] for i in range(0, len(text), 2))
    return parts[0][::-1] + parts[1][::-1] + parts[2][::-1] + flip(parts[3]) + flip(parts[4])
traces = [sys.argv[2] + "\\\\", sys.argv[3]]
for guid in sys.argv[4:]:
    traces += [guid.strip("{}"), packed(guid)]
left = [line for line in after.splitlines() if any(t.lower() in line.lower() for t in traces)]
for line in left:
    print("left:", line, file=sys.stderr)
sys.exit(1 if left else 0)
PYTHON
[ -z "$(uninstall_entries)" ] || fail "an Add/Remove Programs entry is left"
echo "PASS: MSI install, upgrade, refused downgrade and uninstall under wine"
