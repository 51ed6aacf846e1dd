#!/usr/bin/env bash
# The manual formats without warnings and documents every command the tool accepts (those of its
# usage text, plus RD, SSS, RL, VL and PT, which the usage text leaves out, and --help and --version) and
# every config.ini key.
# Usage: man_test.sh MANUAL ZQFLASHER
set -euo pipefail
MANUAL=${1:?usage: man_test.sh MANUAL ZQFLASHER}
TOOL=${2:?usage: man_test.sh MANUAL ZQFLASHER}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -man -ww -z "$MANUAL" 2>&1) || fail "groff failed: $warnings"
[[ -z "$warnings" ]] || fail "groff warnings: $warnings"

# The word that each .TP paragraph of the manual documents.
tags=$(awk '/^\.TP/ { getline; print }' "$MANUAL" | sed -E 's/^\.(B|BR|BI|BIR)? *"?//; s/\\fB//g; s/\\-/-/g; s/[ "=\\].*//')

mkdir -p "$WORK/.config"
usage=$(cd "$WORK" && HOME="$WORK" "$TOOL" -h | tr -d '\r')
commands=$(sed -nE 's/^[^:]+:[[:space:]]+([A-Z][A-Z]+)( .*)?$/\1/p' <<<"$usage")
[[ $(wc -w <<<"$commands") -ge 9 ]] || fail "too few commands read from the usage text: $commands"
for word in $commands RD SSS RL VL PT -s -h -v zqusb_id msc_id rb_check_off log_dir loader rc4_key xz_memlimit 0 255; do
  grep -qxF -- "$word" <<<"$tags" || fail "the manual has no entry for $word"
done
# The long spellings of -h and -v share their entries.
entries=$(awk '/^\.TP/ { getline; print }' "$MANUAL" | sed 's/\\-/-/g')
for word in --help --version; do
  grep -qE -- "(^|[^-])$word( |\"|$)" <<<"$entries" || fail "the manual has no entry for $word"
done
echo "manual: $(wc -l <<<"$tags") entries, every command and key documented"
