#!/usr/bin/env bash
# The bash completion offers the right words at each position. Usage: completion_test.sh SCRIPT
set -uo pipefail
SCRIPT=${1:?usage: completion_test.sh SCRIPT}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" && touch loader.bin image.img && mkdir dir
# shellcheck source=/dev/null
source "$SCRIPT"
failures=0

# complete LINE: the words offered for the last word of LINE (empty when LINE ends in a blank).
complete_line() {
  read -ra COMP_WORDS <<<"$1"
  [[ "$1" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zqflasher
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local got
  got=$(complete_line "$1")
  if [[ "$got" != "$2" ]]; then
    echo "FAIL: '$1' offered '$got', expected '$2'" >&2
    failures=$((failures + 1))
  fi
}

check "zqflasher " "-h -s -v DB LD RD RL RS SAT SDB SDI SRS SSS TD WL"
check "zqflasher S" "SAT SDB SDI SRS SSS"
check "zqflasher sd" "sdb sdi"
check "zqflasher -s " ""
check "zqflasher -s 102 " "-h -v DB LD RD RL RS SAT SDB SDI SRS SSS TD WL"
check "zqflasher -S sn01 w" "wl"
check "zqflasher DB " "dir image.img loader.bin"
check "zqflasher db lo" "loader.bin"
check "zqflasher -s 102 WL " ""
check "zqflasher WL 0x800 i" "image.img"
check "zqflasher RL 0x800 16 " "dir image.img loader.bin"
check "zqflasher rl 0x800 " ""
check "zqflasher RS 1 2 3 " "dir image.img loader.bin"
check "zqflasher RS 1 2 " ""
check "zqflasher RD " "0 1 2 3 4 5"
check "zqflasher SDI " "-b -t -u"
check "zqflasher sdi -b im" "image.img"
check "zqflasher TD " ""
check "zqflasher SAT 4 " ""

[[ $failures -eq 0 ]] || exit 1
echo "completion: all cases ok"
