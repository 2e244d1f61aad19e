#!/usr/bin/env bash
# The installer signature tests under Wine: makes a throwaway PKI and signed copies of the test
# setup program, copies the caller's Wine prefix (WINEPREFIX), trusts the test root in that copy
# only, and runs installer_windows_test.exe there. Extra arguments go to the test executable.
#   tests/platform/signature_wine.sh build/windows-release [--gtest_output=xml:...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
shift
source "$here/test_pki.sh"
source "$here/../testing/wine_prefix.sh"
: "${WINEPREFIX:?set WINEPREFIX to the prefix to copy}"
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d /tmp/tobrinel-signature.XXXXXX)
prefix=$work/prefix
cleanup() {
  [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

pki_make "$work/pki"
files=$work/files
mkdir -p "$files"
setup=$build/tests/platform/test_setup.exe
cp "$setup" "$files/unsigned.exe"
pki_sign "$work/pki" ours "$setup" "$files/good.exe"
pki_sign "$work/pki" other "$setup" "$files/other_org.exe"
pki_sign "$work/pki" ours-wrong-ca "$setup" "$files/wrong_issuer.exe"
pki_sign "$work/pki" ours-short-ca "$setup" "$files/short_issuer.exe"
pki_sign "$work/pki" ours-untrusted "$setup" "$files/untrusted.exe"
pki_sign "$work/pki" ours "$build/tests/platform/test_setup_admin.exe" "$files/admin.exe"
# One byte of the program changed after signing: the signature no longer matches its hash.
cp "$files/good.exe" "$files/tampered.exe"
printf '\x90' | dd of="$files/tampered.exe" bs=1 seek=1100 conv=notrunc status=none

wine_prefix_copy "$WINEPREFIX" "$prefix"
export WINEPREFIX=$prefix
test_exe=$build/tests/platform/installer_windows_test.exe
wine "$test_exe" --trust-root "$(pki_winpath "$work/pki/root.der")" </dev/null
TOBRINEL_SIGNTEST_DIR=$(pki_winpath "$files") wine "$test_exe" "$@" </dev/null
