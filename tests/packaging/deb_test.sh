#!/usr/bin/env bash
# Builds the Debian package from the built tree with cpack, then checks its control data and
# unpacks it into a temporary root. Usage: deb_test.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: deb_test.sh BUILD_DIR}
ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$ROOT/out" >"$ROOT/cpack.log" 2>&1 ||
  { cat "$ROOT/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
debs=("$ROOT"/out/zqflasher_*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one zqflasher_*.deb, found: $(ls "$ROOT/out")"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zqflasher ]] || fail "Package: $(field Package)"
[[ $(field Version) =~ ^[0-9]+\.[0-9]+ ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
grep -Eq '(^|, )libusb-1\.0-0( |,|$)' <<<"$depends" || fail "Depends lacks libusb-1.0-0: $depends"
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends lacks libc6: $depends"
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst"

dpkg -x "$deb" "$ROOT/root"
expected=$(printf '%s\n' usr/bin/zqflasher usr/lib/udev/rules.d/60-zqflasher.rules \
  usr/share/bash-completion/completions/zqflasher usr/share/man/man1/zqflasher.1 | sort)
actual=$(cd "$ROOT/root" && find . -type f | sed 's|^\./||' | sort)
[[ "$actual" == "$expected" ]] || fail "package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[[ -x "$ROOT/root/usr/bin/zqflasher" ]] || fail "usr/bin/zqflasher is not executable"
# Files owned by root in the archive.
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ "$owners" == "root/root" ]] || fail "archive owners: $owners"
echo "deb: $(basename "$deb") ok, Depends: $depends"
