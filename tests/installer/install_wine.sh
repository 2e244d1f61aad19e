#!/usr/bin/env bash
# The setup program under Wine, in a fresh copy of the caller's prefix (WINEPREFIX): a silent
# installation (files, Start menu shortcut, Run and uninstall entries, the installed agent prints
# its version), an update with the self-update's four arguments while the old agent runs (the new
# version runs afterwards, the data folder is kept), and a silent uninstallation that leaves only
# the data folder and the device's credential; then one with /PURGE that leaves neither. The newer
# build is this build with its version bytes changed.
#   tests/installer/install_wine.sh build/windows-release [--gtest_output=xml:FILE]
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
shift
xml=""
for a in "$@"; do case $a in --gtest_output=xml:*) xml=${a#--gtest_output=xml:} ;; esac; done
: "${WINEPREFIX:?set WINEPREFIX to the prefix to copy}"
export WINEDEBUG=${WINEDEBUG:--all}

version=$(sed -n 's/^set(TOBRINEL_VERSION "\(.*\)")/\1/p' "$here/CMakeLists.txt")
newer=${version%?}$(( ${version: -1} + 1 ))  # same length: the bytes can be swapped in place
work=$(mktemp -d /tmp/tobrinel-install.XXXXXX)
prefix=$work/prefix
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  [ -n "${KEEP:-}" ] && { echo "kept $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # name command...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "[       OK ] $name"
  else failed=$((failed + 1)); echo "[  FAILED  ] $name"; fi
}
wait_for() {  # seconds command...
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.5; done
}

source "$here/tests/testing/wine_prefix.sh"
wine_prefix_copy "$WINEPREFIX" "$prefix"
export WINEPREFIX=$prefix
user_dir=$(ls -d "$prefix"/drive_c/users/*/AppData | grep -v /Public/ | head -n1)
inst=$user_dir/Local/Programs/Tobrinel
data=$user_dir/Local/Tobrinel/Desktop
lnk="$user_dir/Roaming/Microsoft/Windows/Start Menu/Programs/Tobrinel.lnk"

# The newer setup program.
python3 - "$build/src/app/tobrinel-desktop.exe" "$work/tobrinel-desktop.exe" "$version" "$newer" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
old, new = sys.argv[3].encode(), sys.argv[4].encode()
assert old in data, "version not found in the agent"
open(sys.argv[2], "wb").write(data.replace(old, new))
PY
# Made the way a signing build makes it: setup program and uninstaller signed through SIGN.
source "$here/tests/platform/test_pki.sh"
pki_make "$work/pki"
printf '#!/bin/sh\nset -e\nosslsigncode sign -certs "%s" -key "%s" -h sha256 -in "$1" -out "$1.signed" >/dev/null\nmv "$1.signed" "$1"\n' \
  "$work/pki/ours.chain" "$work/pki/ours.key" >"$work/sign.sh"
chmod +x "$work/sign.sh"
makensis -V1 -DVERSION="$newer" -DAGENT="$work/tobrinel-desktop.exe" -DSIGN="$work/sign.sh" \
  -DWAIT_AGENT="$build/installer/wait-agent.exe" -DOUTFILE="$work/TobrinelSetup-$newer.exe" \
  "$here/installer/tobrinel.nsi" >"$work/makensis.out" || cat "$work/makensis.out"

reg_has() {  # key value
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | grep -q "$2"
}
version_is() {
  [ "$(wine "$inst/tobrinel-desktop.exe" --version 2>/dev/null | tr -d '\r')" = "$1" ]
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
app_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tobrinel'

check "signed setup program" bash -c "osslsigncode verify -CAfile '$work/pki/root.pem' \
  -in '$work/TobrinelSetup-$newer.exe' 2>&1 | grep -q 'O=$pki_signer'"

# 1. A silent installation.
wine "$build/TobrinelSetup-$version.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART </dev/null
check "install: files" test -f "$inst/tobrinel-desktop.exe" -a -f "$inst/uninstall.exe"
# The agent's build puts our helper program into windows-mcp/ beside its executable.
if [ -f "$build/src/app/windows-mcp/windows-mcp.exe" ]; then
  check "install: helper beside the agent" test -f "$inst/windows-mcp/windows-mcp.exe"
fi
# The shortcut points at the installed agent (its target path is stored in UTF-16).
check "install: Start menu shortcut" bash -c "strings -a -el '$lnk' | grep -q 'Tobrinel.tobrinel-desktop.exe'"
check "install: Run entry" reg_has "$run_key" Tobrinel
check "install: uninstall entry" reg_has "$app_key" UninstallString
check "install: uninstall entry version" bash -c "wine reg query '$app_key' /v DisplayVersion | tr -d '\r' | grep -q '$version'"
check "install: the agent prints its version" version_is "$version"

# 2. An update while the old agent runs: the setup waits for it, replaces it, starts the new one.
mkdir -p "$data"
echo keep >"$data/marker"
# The tray application, as the Run entry starts it (Wine may start it from that entry as well: a
# second copy only shows the first one's window and ends).
setsid wine "$inst/tobrinel-desktop.exe" >"$work/agent.out" 2>&1 </dev/null &
agent_pid=$!
check "update: the old agent runs" wait_for 60 grep -q '"tray icon added"' "$data/logs/desktop.log"
setsid wine "$work/TobrinelSetup-$newer.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /TOBRINELUPDATE \
  </dev/null >"$work/setup.out" 2>&1 &
setup_pid=$!
# The setup is waiting for the agent once its waiting helper is unpacked.
check "update: the setup waits" wait_for 60 bash -c "ls '$prefix'/drive_c/users/*/Temp/ns*.tmp/wait-agent.exe >/dev/null 2>&1"
check "update: nothing replaced while the agent runs" version_is "$version"
# The agent ends (as when the user quits it).
wine taskkill /F /IM tobrinel-desktop.exe >/dev/null 2>&1
wait "$agent_pid"
agent_pid=""
wait "$setup_pid"
check "update: the setup succeeded" test $? -eq 0
check "update: the new version is installed" version_is "$newer"
check "update: the new agent was started" wait_for 60 grep -q "\"version\":\"$newer\"" "$data/logs/desktop.log"
check "update: the data folder is kept" test -f "$data/marker"
wineserver -k >/dev/null 2>&1

# 3. A silent uninstallation leaves only the data folder and the device's credential.
cred="Tobrinel Desktop:device"
credential() { wine "$build/tests/test_credential.exe" "$@" </dev/null >/dev/null 2>&1; }
check "uninstall: a paired device's credential" credential set "$cred" "token and key"
wine "$inst/uninstall.exe" /S </dev/null
check "uninstall: program folder removed" wait_for 60 test ! -e "$inst"
check "uninstall: shortcut removed" test ! -e "$lnk"
check "uninstall: Run entry removed" bash -c "! wine reg query '$run_key' /v Tobrinel >/dev/null 2>&1"
check "uninstall: uninstall entry removed" bash -c "! wine reg query '$app_key' >/dev/null 2>&1"
check "uninstall: data folder kept" test -f "$data/marker"
check "uninstall: only the data folder is left" bash -c "[ \"\$(ls '$user_dir/Local/Tobrinel')\" = Desktop ]"
check "uninstall: credential kept" credential has "$cred"

# 4. An uninstallation with /PURGE leaves neither the data nor the credential.
wine "$build/TobrinelSetup-$version.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART </dev/null
check "purge: installed again" test -f "$inst/uninstall.exe"
wine "$inst/uninstall.exe" /S /PURGE </dev/null
check "purge: program folder removed" wait_for 60 test ! -e "$inst"
check "purge: data folder removed" wait_for 60 test ! -e "$user_dir/Local/Tobrinel"
credential_gone() { credential has "$cred"; [ $? -eq 1 ]; }
check "purge: credential removed" wait_for 60 credential_gone

echo "install: $passed passed, $failed failed"
if [ -n "$xml" ]; then
  printf '<?xml version="1.0"?>\n<testsuites tests="%d" failures="%d" disabled="0" name="install_wine"/>\n' \
    $((passed + failed)) "$failed" >"$xml"
fi
[ "$failed" -eq 0 ]
