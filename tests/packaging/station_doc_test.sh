#!/usr/bin/env bash
# zqstation's manual formats without warnings and documents every option of its usage text and
# every JSON key of a result; its bash completion offers the options and files.
# Usage: station_doc_test.sh MANUAL ZQSTATION COMPLETION
set -uo pipefail
MANUAL=${1:?usage: station_doc_test.sh MANUAL ZQSTATION COMPLETION}
STATION=${2:?usage: station_doc_test.sh MANUAL ZQSTATION COMPLETION}
SCRIPT=${3:?usage: station_doc_test.sh MANUAL ZQSTATION COMPLETION}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -man -ww -z "$MANUAL" 2>&1) || fail "groff failed: $warnings"
[[ -z "$warnings" ]] || fail "groff warnings: $warnings"

# The option each .TP paragraph documents, and every option the usage text names.
tags=$(awk '/^\.TP/ { getline; print }' "$MANUAL" | sed -E 's/^\.(B|BI|BR) *//; s/\\-/-/g; s/[ "].*//')
options=$("$STATION" --help | grep -oE '^  --[a-z-]+' | tr -d ' ')
[[ $(wc -w <<<"$options") -eq 27 ]] || fail "usage text names these options: $options"
for option in $options 0 1 2 3; do
  grep -qxF -- "$option" <<<"$tags" || fail "the manual has no entry for $option"
done
# --retries bounds the steps' attempts and the runs again of a failed board put back (--help).
retries=$("$STATION" --help | sed -n '/^  --retries/,/^  --settle/p' | tr -s ' \n' ' ')
grep -qF "at most K+1 runs again of a failed board taken out and put back in its slot" <<<"$retries" ||
  fail "--help does not say that --retries bounds the runs after a replug: $retries"
text=$(sed 's/\\-/-/g' "$MANUAL")
for key in slot location serial result failed_step status reason seconds log started_at ended_at attempts id; do
  grep -qE "^\.B $key\$" <<<"$text" || fail "the manual does not name the JSON key $key"
done

# shellcheck source=/dev/null
source "$SCRIPT"
complete_line() {
  read -ra COMP_WORDS <<<"$1"
  [[ "$1" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zqstation
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
cd "$WORK" && touch recipe.txt && mkdir logs
check() {
  local got
  got=$(complete_line "$1")
  [[ "$got" == "$2" ]] || fail "'$1' offered '$got', expected '$2'"
}
check "zqstation --" "--cache --config --count --db --drain-timeout --format --help --http --http-host --jobs --json --log-dir --on-result --on-result-timeout --only-slots --operator --print-config --report --rerun-done --retries --settle --since --slots --station --stop-after --tool --version"
check "zqstation --j" "--jobs --json"
check "zqstation --jobs " ""
check "zqstation --stop-after " ""
check "zqstation --http " ""
check "zqstation --s" "--settle --since --slots --station --stop-after"
check "zqstation --slots r" "recipe.txt"
check "zqstation --log-dir " "logs"
check "zqstation --cache " "logs"
check "zqstation --c" "--cache --config --count"
check "zqstation --drain-timeout " ""
check "zqstation --config r" "recipe.txt"
check "zqstation --json r" "recipe.txt"
check "zqstation --report --format " "csv json"
check "zqstation --db " "logs recipe.txt"
echo "zqstation manual and completion ok"
