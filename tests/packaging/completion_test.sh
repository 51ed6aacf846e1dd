#!/usr/bin/env bash
# The bash completion offers the right words at each position; the selector after -s/-S offers the
# location ids and serials of the boards the tool lists (checked against emulated boards when the
# tool and the emulator are given), and nothing, quickly, without boards or without the tool.
# Usage: completion_test.sh SCRIPT [ZQFLASHER EMULATOR]
set -uo pipefail

# complete LINE: the words offered for the last word of LINE (empty when LINE ends in a blank).
complete_line() {
  read -ra COMP_WORDS <<<"$1"
  [[ "$1" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zqflasher
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

# Inner mode, run under the emulator: "--offer SCRIPT LINE" prints the words offered and the time taken.
if [[ ${1-} == --offer ]]; then
  # shellcheck source=/dev/null
  source "$2"
  start=$(date +%s%N)
  words=$(complete_line "$3")
  echo "$words|$((($(date +%s%N) - start) / 1000000))"
  exit 0
fi

SELF=$(realpath "${BASH_SOURCE[0]}")
SCRIPT=${1:?usage: completion_test.sh SCRIPT [ZQFLASHER EMULATOR]}
TOOL=${2-}
EMU=${3-}
# A short path: the emulator's socket paths must fit in 108 bytes.
WORK=$(mktemp -d /tmp/zqcoXXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/files" && cd "$WORK/files" && touch loader.bin image.img && mkdir dir
# No zqflasher to run in the cases below, whatever is installed: only the tools the script needs.
mkdir "$WORK/nobin"
for t in timeout sort tr sed date; do ln -s "$(command -v "$t")" "$WORK/nobin/$t"; done
SAVED_PATH=$PATH
PATH=$WORK/nobin
# shellcheck source=/dev/null
source "$SCRIPT"
failures=0

check() {
  local got
  got=$(complete_line "$1")
  if [[ "$got" != "$2" ]]; then
    echo "FAIL: '$1' offered '$got', expected '$2'" >&2
    failures=$((failures + 1))
  fi
}

check "zqflasher " "--help --version -h -s -v DB LD PT RD RL RS SAT SDB SDI SRS SSS TD VI VL WI WL"
check "zqflasher --" "--help --version"
check "zqflasher S" "SAT SDB SDI SRS SSS"
check "zqflasher sd" "sdb sdi"
check "zqflasher -s " ""
check "zqflasher -s 102 " "--help --version -h -v DB LD PT RD RL RS SAT SDB SDI SRS SSS TD VI VL WI WL"
check "zqflasher -S sn01 w" "wi wl"
check "zqflasher DB " "dir image.img loader.bin"
check "zqflasher db lo" "loader.bin"
check "zqflasher -s 102 WL " ""
check "zqflasher WL 0x800 i" "image.img"
check "zqflasher RL 0x800 16 " "dir image.img loader.bin"
check "zqflasher rl 0x800 " ""
check "zqflasher RL boot " "dir image.img loader.bin"
check "zqflasher VL 0x800 i" "image.img"
check "zqflasher VL " ""
check "zqflasher WI rootfs i" "image.img"
check "zqflasher vi 0 image.img " "- dir"
check "zqflasher WI " ""
check "zqflasher p" "pt"
check "zqflasher PT " ""
check "zqflasher RS 1 2 3 " "dir image.img loader.bin"
check "zqflasher RS 1 2 " ""
check "zqflasher RD " "0 1 2 3 4 5"
check "zqflasher SDI " "-b -t -u"
check "zqflasher sdi -b im" "image.img"
check "zqflasher TD " ""
check "zqflasher SAT 4 " ""

# No zqflasher at all: nothing, at once.
start=$(date +%s%N)
check "zqflasher -s " ""
ms=$((($(date +%s%N) - start) / 1000000))
[[ $ms -lt 3000 ]] || { echo "FAIL: selector completion without the tool took $ms ms" >&2; failures=$((failures + 1)); }
PATH=$SAVED_PATH

# offer SCENARIO LINE: "WORDS|MS" as the completion gives them under the emulator with those boards.
offer() {
  printf '%s' "$1" >"$WORK/boards.ini"
  HOME="$WORK/home" TMPDIR="$WORK" PATH="$WORK/bin:$PATH" \
    "$EMU" --scenario "$WORK/boards.ini" --transcript "$WORK/t.json" --watchdog 30 -- \
    bash "$SELF" --offer "$SCRIPT" "$2"
}
check_offer() {
  local got
  got=$(offer "$1" "$2")
  if [[ "${got%|*}" != "$3" || "${got#*|}" -ge 3000 ]]; then
    echo "FAIL: '$2' offered '${got%|*}' in ${got#*|} ms, expected '$3' within 3000 ms" >&2
    failures=$((failures + 1))
  fi
}
if [[ -n "$TOOL" && -n "$EMU" ]]; then
  mkdir -p "$WORK/bin" "$WORK/home/.config"
  cp "$TOOL" "$WORK/bin/zqflasher"
  boards='[usb serial]
vid=0x5a52
pid=0x0140
bcdusb=0x0201
serial=SN-A1
bus=1
ports=2

[usb plain]
vid=0x5a51
pid=0x0120
bcdusb=0x0200
bus=2
ports=1.3
'
  check_offer "$boards" "zqflasher -s " "102 20103 SN-A1"
  check_offer "$boards" "zqflasher -S 2" "20103"
  check_offer "$boards" "zqflasher -s SN" "SN-A1"
  check_offer "" "zqflasher -s " ""
  check_offer "$boards" "zqflasher -s 102 " "--help --version -h -v DB LD PT RD RL RS SAT SDB SDI SRS SSS TD VI VL WI WL"
fi

[[ $failures -eq 0 ]] || exit 1
echo "completion: all cases ok"
