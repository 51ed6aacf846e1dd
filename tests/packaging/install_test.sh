#!/usr/bin/env bash
# cmake --install of the built tree into a temporary root, for two prefixes: every file lands
# where it belongs and nothing else is installed. Usage: install_test.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: install_test.sh BUILD_DIR}
ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
emulator=$(cache ZQ_BUILD_EMULATOR)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
examples=(maskrom-board.ini four-boards.ini stall-on-third-write.ini spi-board.ini loader.bin recipe.txt
          flash-one-board.sh)
for prefix in /usr /usr/local; do
  dest="$ROOT/dest${prefix//\//_}"
  DESTDIR="$dest" cmake --install "$BUILD" --prefix "$prefix" >/dev/null
  p=${prefix#/}
  # The emulator's files (component "emulator"): the program, its preload shim in a private
  # directory, the manual, the package's copyright and changelog, and the examples.
  emufiles=()
  if [[ $emulator == ON ]]; then
    emufiles=("$p/bin/zqflasher-emu" "$p/$libdir/zqflasher/emulator/libzqflasher-emu-uevent.so"
              "$p/share/man/man1/zqflasher-emu.1.gz" "$p/share/doc/zqflasher-emulator/copyright"
              "$p/share/doc/zqflasher-emulator/changelog.gz" "${examples[@]/#/$p/share/doc/zqflasher-emulator/examples/}")
  fi
  expected=$(printf '%s\n' "$p/bin/zqflasher" "$p/bin/zqstation" "$p/lib/udev/rules.d/60-zqflasher.rules" \
    "$p/lib/udev/rules.d/61-zqflasher-service.rules" "$p/lib/systemd/system/zqstation@.service" \
    "$p/share/doc/zqflasher/examples/"{zqstation.conf,prometheus.yml,zqstation-alerts.yml} \
    "$p/share/bash-completion/completions/zqflasher" "$p/share/man/man1/zqflasher.1.gz" \
    "$p/share/bash-completion/completions/zqstation" "$p/share/man/man1/zqstation.1.gz" \
    "$p/share/doc/zqflasher/copyright" "$p/share/doc/zqflasher/changelog.gz" "${emufiles[@]}" | sort)
  actual=$(cd "$dest" && find . -type f | sed 's|^\./||' | sort)
  [[ "$actual" == "$expected" ]] || fail "prefix $prefix installed:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"

  [[ -x "$dest/$p/bin/zqflasher" ]] || fail "$p/bin/zqflasher is not executable"
  [[ -x "$dest/$p/bin/zqstation" ]] || fail "$p/bin/zqstation is not executable"
  # The unit runs the zqstation of its own prefix.
  grep -qx "ExecStart=$prefix/bin/zqstation --config /etc/zqstation/%i.conf" "$dest/$p/lib/systemd/system/zqstation@.service" ||
    fail "prefix $prefix: the unit runs $(grep ExecStart= "$dest/$p/lib/systemd/system/zqstation@.service")"
  for f in lib/udev/rules.d/60-zqflasher.rules lib/udev/rules.d/61-zqflasher-service.rules \
           lib/systemd/system/zqstation@.service share/doc/zqflasher/examples/zqstation.conf \
           share/bash-completion/completions/zqflasher share/man/man1/zqflasher.1.gz \
           share/bash-completion/completions/zqstation share/man/man1/zqstation.1.gz \
           share/doc/zqflasher/copyright share/doc/zqflasher/changelog.gz; do
    [[ $(stat -c %a "$dest/$p/$f") == 644 ]] || fail "$p/$f has mode $(stat -c %a "$dest/$p/$f")"
  done
  if [[ $emulator == ON ]]; then
    [[ -x "$dest/$p/bin/zqflasher-emu" ]] || fail "$p/bin/zqflasher-emu is not executable"
    for f in "${emufiles[@]:1}"; do
      [[ $(stat -c %a "$dest/$f") == 644 ]] || fail "$f has mode $(stat -c %a "$dest/$f")"
    done
    cmp -s <(zcat "$dest/$p/share/man/man1/zqflasher-emu.1.gz") "$BUILD/emulator/zqflasher-emu.1" ||
      fail "installed emulator manual differs from the built one"
    # The installed emulator finds its shim (it needs it before it looks at the scenario).
    : >"$ROOT/empty.ini"
    out=$(cd "$ROOT" && "$dest/$p/bin/zqflasher-emu" --scenario empty.ini --transcript t.jsonl -- true 2>&1) ||
      fail "installed zqflasher-emu exited $? on an empty scenario: $out"
  fi
  cmp -s "$dest/$p/lib/udev/rules.d/60-zqflasher.rules" "$BUILD/packaging/60-zqflasher.rules" ||
    fail "installed udev rules differ from the generated ones"
  # The manual is installed compressed and is the built one.
  cmp -s <(zcat "$dest/$p/share/man/man1/zqflasher.1.gz") "$BUILD/packaging/zqflasher.1" ||
    fail "installed manual differs from the built one"
  zcat "$dest/$p/share/man/man1/zqflasher.1.gz" | grep -q '^\.TH ZQFLASHER 1 .*"zqflasher [0-9][0-9.]*"' ||
    fail "manual without its version: $(zcat "$dest/$p/share/man/man1/zqflasher.1.gz" | head -1)"
done

# The installed binary runs on its own.
home="$ROOT/home"
mkdir -p "$home/.config"
out=$(cd "$ROOT" && HOME="$home" "$ROOT/dest_usr/usr/bin/zqflasher" -v) || fail "installed zqflasher -v failed"
grep -q $'^Zqflasher v[0-9.]*\r$' <<<"$out" || fail "installed zqflasher -v printed: $out"
# The station finds the tool installed beside it: a recipe it refuses names no missing tool.
if [[ $emulator == ON ]]; then
  out=$("$ROOT/dest_usr/usr/bin/zqflasher-emu" --version) || fail "installed zqflasher-emu --version failed"
  [[ $out =~ ^zqflasher-emu\ v[0-9.]+$ ]] || fail "installed zqflasher-emu --version printed: $out"
fi
out=$("$ROOT/dest_usr/usr/bin/zqstation" --version) || fail "installed zqstation --version failed"
[[ $out =~ ^zqstation\ v[0-9.]+$ ]] || fail "installed zqstation --version printed: $out"
out=$(cd "$ROOT" && HOME="$home" "$ROOT/dest_usr/usr/bin/zqstation" /dev/null 2>&1) && fail "an empty recipe was taken"
[[ $out == "/dev/null: can't open the recipe: not a regular file" ]] || fail "installed zqstation printed: $out"
echo "install: both prefixes ok"
