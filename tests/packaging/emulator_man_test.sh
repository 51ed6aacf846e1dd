#!/usr/bin/env bash
# The emulator's manual formats without warnings and has an entry for every scenario key, fault
# kind and transcript event the emulator knows (read from its sources), and for its options.
# Usage: emulator_man_test.sh MANUAL EMULATOR_SOURCE_DIR
set -euo pipefail
MANUAL=${1:?usage: emulator_man_test.sh MANUAL EMULATOR_SOURCE_DIR}
SRC=${2:?usage: emulator_man_test.sh MANUAL EMULATOR_SOURCE_DIR}
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -man -ww -z "$MANUAL" 2>&1) || fail "groff failed: $warnings"
[[ -z "$warnings" ]] || fail "groff warnings: $warnings"

# The words each .TP paragraph documents ("\fBvid\fR, \fBpid\fR" gives both).
tags=$(awk '/^\.TP/ { getline; print }' "$MANUAL" | sed -E 's/^\.(B|BI|BR) +//; s/\\-/-/g' |
  grep -oE '^[a-z_0-9-]+|\\fB[a-z_0-9-]+' | sed 's/^\\fB//' | sort -u)

# A C++ string set: every quoted word between "NAME = {" and the closing "};".
set_words() { awk -v name="$2" 'index($0, name " = {") { on = 1 } on { print } on && /};/ { exit }' "$1" |
  grep -oE '"[a-z_0-9]+"' | tr -d '"'; }
keys=$(set_words "$SRC/common.cpp" known)
kinds=$(set_words "$SRC/common.cpp" kinds)
[[ $(wc -w <<<"$keys") -ge 20 && $(wc -w <<<"$kinds") -ge 10 ]] || fail "too few keys or kinds read: $keys / $kinds"
# Transcript events: the first argument of every JsonLine the USB side and main write.
events=$(cat "$SRC"/usb_board.cpp "$SRC"/usb_device.cpp "$SRC"/main.cpp "$SRC"/common.cpp |
  grep -oE 'JsonLine [a-z]+\("[a-z_]+"|JsonLine\("[a-z_]+"' | grep -oE '"[a-z_]+"' | tr -d '"' | sort -u)
[[ $(wc -w <<<"$events") -ge 15 ]] || fail "too few events read: $events"
# SPI.md's tables: the SPI keys and the SPI events (its header "ev" left out).
spikeys=$(grep -oE '^\| `[a-z_0-9]+`' "$SRC/SPI.md" | grep -oE '[a-z_0-9]+' | grep -vx ev | sort -u)

missing=
for word in $keys fault $kinds $events $spikeys; do
  grep -qxF -- "$word" <<<"$tags" || missing+=" $word"
done
options=$(awk '/^\.TP/ { getline; print }' "$MANUAL" | grep -oE '\\-\\-[a-z]+' | sed 's/\\-/-/g')
for word in --scenario --transcript --watchdog --help --version; do
  grep -qxF -- "$word" <<<"$options" || missing+=" $word"
done
[[ -z "$missing" ]] || fail "the manual has no entry for:$missing"
echo "emulator manual: every key, fault, event and option documented"
