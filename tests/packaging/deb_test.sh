#!/usr/bin/env bash
# Builds the Debian package from the built tree with cpack, checks it with lintian and its control
# data, and unpacks it into a temporary root. Usage: deb_test.sh BUILD_DIR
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

# Every lintian error or warning fails (the package carries no overrides: see the file list).
lintian --fail-on error,warning "$deb" >"$ROOT/lintian.log" 2>&1 ||
  { cat "$ROOT/lintian.log" >&2; fail "lintian reports errors or warnings"; }

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zqflasher ]] || fail "Package: $(field Package)"
[[ $(field Version) =~ ^[0-9]+\.[0-9]+ ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The maintainer scripts make the station service's user with adduser; the notify protocol is libsystemd's.
for dep in adduser libsystemd0; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[[ $(grep -Eo '(^|, )libusb-1\.0-0( |,|$)' <<<"$depends" | wc -l) -eq 1 ]] ||
  fail "Depends does not name libusb-1.0-0 exactly once: $depends"
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends lacks libc6: $depends"
grep -Eq '(^|, )zlib1g( |,|$)' <<<"$depends" || fail "Depends lacks zlib1g: $depends"
# The station's records (SQLite, libpq, libcrypto) and its page (libmicrohttpd).
for lib in libsqlite3-0 libpq5 libssl3 libmicrohttpd12; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
description=$(field Description)
[[ $(wc -l <<<"$description") -gt 1 ]] || fail "no extended description: $description"
! grep -Eq '^[[:space:]]*;' <<<"$description" || fail "description line starts with ';':"$'\n'"$description"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done

dpkg -x "$deb" "$ROOT/root"
expected=$(printf '%s\n' usr/bin/zqflasher usr/bin/zqstation usr/lib/udev/rules.d/60-zqflasher.rules \
  usr/lib/udev/rules.d/61-zqflasher-service.rules usr/lib/systemd/system/zqstation@.service \
  usr/share/doc/zqflasher/examples/{zqstation.conf,prometheus.yml,zqstation-alerts.yml} \
  usr/share/bash-completion/completions/zqflasher usr/share/man/man1/zqflasher.1.gz \
  usr/share/bash-completion/completions/zqstation usr/share/man/man1/zqstation.1.gz \
  usr/share/doc/zqflasher/copyright usr/share/doc/zqflasher/changelog.gz | sort)
actual=$(cd "$ROOT/root" && find . -type f | sed 's|^\./||' | sort)
[[ "$actual" == "$expected" ]] || fail "package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[[ -x "$ROOT/root/usr/bin/zqflasher" ]] || fail "usr/bin/zqflasher is not executable"
[[ -x "$ROOT/root/usr/bin/zqstation" ]] || fail "usr/bin/zqstation is not executable"
grep -qx 'ExecStart=/usr/bin/zqstation --config /etc/zqstation/%i.conf' "$ROOT/root/usr/lib/systemd/system/zqstation@.service" ||
  fail "the unit runs: $(grep ExecStart= "$ROOT/root/usr/lib/systemd/system/zqstation@.service")"
# The maintainer comes from the build settings and also signs the changelog's newest entry, which
# is this version.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
maintainer="$(cache ZQ_DEB_MAINTAINER_NAME) <$(cache ZQ_DEB_MAINTAINER_EMAIL)>"
[[ $(field Maintainer) == "$maintainer" ]] || fail "Maintainer: $(field Maintainer), build settings: $maintainer"
changelog=$(zcat "$ROOT/root/usr/share/doc/zqflasher/changelog.gz")
[[ $(head -1 <<<"$changelog") == "zqflasher ($(field Version)) "* ]] || fail "changelog starts with: $(head -1 <<<"$changelog")"
[[ $(grep -m1 '^ -- ' <<<"$changelog") == " -- $maintainer  "* ]] || fail "changelog signed: $(grep -m1 '^ -- ' <<<"$changelog")"
# Files owned by root in the archive.
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ "$owners" == "root/root" ]] || fail "archive owners: $owners"
echo "deb: $(basename "$deb") ok, Depends: $depends"

# The emulator's package, when the emulator is built.
[[ $(cache ZQ_BUILD_EMULATOR) == ON ]] || { echo "deb: emulator not built, no zqflasher-emulator package"; exit 0; }
emus=("$ROOT"/out/zqflasher-emulator_*.deb)
[[ ${#emus[@]} -eq 1 ]] || fail "expected one zqflasher-emulator_*.deb, found: $(ls "$ROOT/out")"
emu=${emus[0]}
lintian --fail-on error,warning "$emu" >"$ROOT/lintian-emu.log" 2>&1 ||
  { cat "$ROOT/lintian-emu.log" >&2; fail "lintian reports errors or warnings for $(basename "$emu")"; }
efield() { dpkg-deb -f "$emu" "$1"; }
[[ $(efield Package) == zqflasher-emulator ]] || fail "Package: $(efield Package)"
[[ $(efield Version) == "$(field Version)" ]] || fail "emulator Version: $(efield Version)"
[[ $(efield Architecture) == "$(field Architecture)" ]] || fail "emulator Architecture: $(efield Architecture)"
[[ $(efield Maintainer) == "$maintainer" ]] || fail "emulator Maintainer: $(efield Maintainer)"
edepends=$(efield Depends)
# umockdev holds the preload library the emulator loads by name; the others come from its links.
for dep in umockdev libumockdev0 'libglib2\.0-0' libc6; do
  [[ $(grep -Eo "(^|, )$dep( |,|$)" <<<"$edepends" | wc -l) -eq 1 ]] ||
    fail "emulator Depends does not name $dep exactly once: $edepends"
done
edescription=$(efield Description)
[[ $(wc -l <<<"$edescription") -gt 1 && $(head -1 <<<"$edescription") != "$(head -1 <<<"$description")" ]] ||
  fail "emulator description: $edescription"
! dpkg-deb -I "$emu" postinst >/dev/null 2>&1 || fail "the emulator package has a postinst"
dpkg -x "$emu" "$ROOT/emu"
doc=usr/share/doc/zqflasher-emulator
expected=$(printf '%s\n' usr/bin/zqflasher-emu usr/lib/zqflasher/emulator/libzqflasher-emu-uevent.so \
  usr/share/man/man1/zqflasher-emu.1.gz $doc/copyright $doc/changelog.gz \
  $doc/examples/{maskrom-board.ini,four-boards.ini,stall-on-third-write.ini,spi-board.ini,loader.bin,recipe.txt,flash-one-board.sh} |
  sort)
actual=$(cd "$ROOT/emu" && find . -type f | sed 's|^\./||' | sort)
[[ "$actual" == "$expected" ]] || fail "emulator package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[[ -x "$ROOT/emu/usr/bin/zqflasher-emu" ]] || fail "usr/bin/zqflasher-emu is not executable"
owners=$(dpkg-deb -c "$emu" | awk '{print $2}' | sort -u)
[[ "$owners" == "root/root" ]] || fail "emulator archive owners: $owners"
echo "deb: $(basename "$emu") ok, Depends: $edepends"
