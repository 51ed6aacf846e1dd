#!/usr/bin/env bash
# The rehearsals of the README and docs/rehearsal.md, run as written against the installed files
# only: once installed with `cmake --install` into a prefix, once unpacked from the built .deb
# files. Also runs every shipped example scenario, and Ctrl-C (SIGINT to the emulator) during a
# station rehearsal: the station's own summary, its exit status, nothing left running.
# Usage: rehearsal_test.sh BUILD_DIR DOC...  (the files that hold the rehearsal blocks)
set -euo pipefail
BUILD=$(realpath "${1:?usage: rehearsal_test.sh BUILD_DIR DOC...}")
shift
[[ $# -gt 0 ]] || { echo "usage: rehearsal_test.sh BUILD_DIR DOC..." >&2; exit 2; }
DOCS=()
for doc in "$@"; do DOCS+=("$(realpath "$doc")"); done
# A short path: the emulation's socket paths must fit in 108 bytes.
ROOT=$(mktemp -d /tmp/zqrhXXXXXX)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$ROOT"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The block after "<!-- rehearsal: NAME -->" in one of the DOCs, with the installed paths moved
# under ROOT.
block() {
  local text doc found=()
  for doc in "${DOCS[@]}"; do
    grep -qx -- "<!-- rehearsal: $1 -->" "$doc" && found+=("$doc")
  done
  [[ ${#found[@]} -eq 1 ]] || fail "rehearsal block '$1' is in ${#found[@]} of: ${DOCS[*]}"
  text=$(sed -n "/^<!-- rehearsal: $1 -->\$/,/^\`\`\`\$/p" "${found[0]}" | sed '1,2d;$d')
  [[ -n "$text" ]] || fail "${found[0]}: rehearsal block '$1' is empty"
  sed "s#/usr/share/doc/#$2/usr/share/doc/#g" <<<"$text"
}

# Processes whose program lies under ROOT (the installed tools), as "PID EXE" lines.
running_under() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ $exe == "$1"/* ]] && echo "${p#/proc/} $exe"
  done
  return 0
}

rehearse() {  # rehearse NAME INSTALLED_ROOT
  local name=$1 inst=$2 run="$ROOT/run-$1"
  local ex="$inst/usr/share/doc/zqflasher-emulator/examples"
  # A config.ini of the user's own, as docs/building.md asks for (the tool logs beside it).
  mkdir -p "$run/home/.config/zqflasher" && : >"$run/home/.config/zqflasher/config.ini"
  export HOME="$run/home" PATH="$inst/usr/bin:/usr/bin:/bin" TMPDIR="$run"
  [[ $(command -v zqflasher-emu) == "$inst/usr/bin/zqflasher-emu" ]] || fail "$name: zqflasher-emu not installed"

  # One board, a shell script.
  (cd "$run" && bash -e <(block one-board "$inst")) >"$run/one.out" 2>"$run/one.err" ||
    fail "$name: one-board rehearsal exited $?:"$'\n'"$(cat "$run/one.out" "$run/one.err")"
  grep -q 'Reset Device OK' "$run/one.out" || fail "$name: one-board rehearsal printed: $(cat "$run/one.out")"
  cmp -s "$run/one-board/boot.img" <(tail -c +$((0x2000 * 512 + 1)) "$run/one-board/board.img" | head -c 1048576) ||
    fail "$name: the board's storage does not hold boot.img"

  # Four boards, the station's recipe.
  (cd "$run" && bash -e <(block station "$inst")) >"$run/st.out" 2>"$run/st.err" ||
    fail "$name: station rehearsal exited $?:"$'\n'"$(cat "$run/st.out" "$run/st.err")"
  grep -q '^zqstation: 4 ok, 0 failed, 0 interrupted, 0 not started$' "$run/st.out" "$run/st.err" ||
    fail "$name: station summary:"$'\n'"$(cat "$run/st.out" "$run/st.err")"
  for n in 1 2 3 4; do
    cmp -s "$run/station-rehearsal/system.img" "$run/station-rehearsal/backups/ST000$n system.img" ||
      fail "$name: board $n's copy differs from system.img"
  done

  # A board that stalls on its third write: WL fails there, after two good writes.
  mkdir -p "$run/stall" && head -c 1048576 /dev/urandom >"$run/stall/image"
  local rc=0
  (cd "$run/stall" && zqflasher-emu --scenario "$ex/stall-on-third-write.ini" --transcript t.jsonl -- \
    zqflasher -s 101 WL 0x2000 image) >"$run/stall/out" 2>&1 || rc=$?
  [[ $rc -eq 255 ]] || fail "$name: stalled WL exited $rc: $(cat "$run/stall/out")"
  grep -q 'Write LBA failed!' "$run/stall/out" || fail "$name: stalled WL printed: $(cat "$run/stall/out")"
  [[ $(grep -c '"ev":"cbw"' "$run/stall/t.jsonl") -eq 3 ]] || fail "$name: not three command blocks"
  grep -q '"ev":"fault","dev":"board",.*"kind":"stall_data","opcode":21,"nth":3' "$run/stall/t.jsonl" ||
    fail "$name: no stall on the third write"

  # The SPI board takes the shipped loader.
  mkdir -p "$run/spi"
  (cd "$run/spi" && zqflasher-emu --scenario "$ex/spi-board.ini" --transcript t.jsonl -- zqflasher SDB "$ex/loader.bin") \
    >"$run/spi/out" 2>&1 || fail "$name: SDB on the SPI board: $(cat "$run/spi/out")"
  grep -q 'SPI Download boot ok.' "$run/spi/out" || fail "$name: SDB printed: $(cat "$run/spi/out")"

  # Ctrl-C during a station rehearsal: a larger image, SIGINT to the emulator while boards write.
  local c="$run/ctrlc" emu
  mkdir -p "$c/backups" && cp "$ex/loader.bin" "$ex/recipe.txt" "$c/"
  head -c $((16 << 20)) /dev/urandom >"$c/system.img"
  (cd "$c" && exec zqflasher-emu --scenario "$ex/four-boards.ini" --transcript t.jsonl -- zqstation recipe.txt) \
    >"$c/out" 2>"$c/err" &
  emu=$!
  for _ in $(seq 200); do grep -q 'step 2/4 started' "$c/out" 2>/dev/null && break; sleep 0.05; done
  grep -q 'step 2/4 started' "$c/out" || fail "$name: no board started writing: $(cat "$c/out" "$c/err")"
  kill -INT "$emu"
  rc=0
  wait "$emu" || rc=$?
  local summary
  summary=$(grep -h '^zqstation: [0-9]* ok, [0-9]* failed, [0-9]* interrupted, [0-9]* not started$' "$c/out" "$c/err") ||
    fail "$name: no station summary after SIGINT:"$'\n'"$(cat "$c/out" "$c/err")"
  [[ $summary =~ ,\ ([1-9][0-9]*)\ interrupted, ]] || fail "$name: nothing interrupted: $summary"
  local station_rc
  station_rc=$(sed -n 's/^{"ev":"exit",.*"code":\([0-9]*\)}$/\1/p' "$c/t.jsonl")
  [[ $station_rc -eq 1 && $rc -eq $station_rc ]] ||
    fail "$name: emulator exited $rc, the station $station_rc ($summary)"
  grep -q '"ev":"signal","t":[0-9.]*,"signal":2}' "$c/t.jsonl" || fail "$name: SIGINT not passed on"
  local left
  left=$(running_under "$inst")
  [[ -z "$left" ]] || fail "$name: left running: $left"
  echo "$name: rehearsals ok ($summary)"
}

DESTDIR="$ROOT/inst" cmake --install "$BUILD" --prefix /usr >/dev/null
rehearse install "$ROOT/inst"

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$ROOT/debs" >"$ROOT/cpack.log" 2>&1 ||
  { cat "$ROOT/cpack.log" >&2; fail "cpack failed"; }
for deb in "$ROOT"/debs/zqflasher_*.deb "$ROOT"/debs/zqflasher-emulator_*.deb; do
  [[ -f $deb ]] || fail "no $(basename "$deb")"
  dpkg -x "$deb" "$ROOT/deb"
done
rehearse deb "$ROOT/deb"
