#!/usr/bin/env bash
# zqflasher-emu as a person runs it: --help and --version, a refused command line, the command's
# stdin and stdout untouched, SIGTERM and SIGINT passed on to the command's process group and its
# exit status kept, nothing of the command's group left running, and a watchdog when one is asked for.
# Usage: emulator_cli_test.sh ZQFLASHER_EMU
set -euo pipefail
EMU=$(realpath "${1:?usage: emulator_cli_test.sh ZQFLASHER_EMU}")
# A short path: the emulation's socket paths must fit in 108 bytes.
WORK=$(mktemp -d /tmp/zqclXXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$WORK"
printf '[usb board]\nvid=0x5a52\npid=0x0140\nbcdusb=0x0201\n' >board.ini
emu() { "$EMU" --scenario board.ini --transcript t.jsonl "$@"; }

out=$("$EMU" --help 2>err) || fail "--help exited $?"
[[ $out == usage:\ zqflasher-emu\ --scenario* && $out == *--watchdog* && ! -s err ]] || fail "--help printed: $out"
out=$("$EMU" --version) || fail "--version exited $?"
[[ $out =~ ^zqflasher-emu\ v[0-9]+\.[0-9]+$ ]] || fail "--version printed: $out"
for args in "--scenario board.ini -- true" "--bogus x --scenario board.ini --transcript t -- true" \
            "--scenario board.ini --transcript t --watchdog 0 -- true" "--scenario board.ini --transcript t"; do
  rc=0
  out=$("$EMU" $args 2>err) || rc=$?
  [[ $rc -eq 2 && -z $out ]] || fail "'$args' exited $rc, printed: $out"
  grep -q '^zqflasher-emu: ' err && grep -q '^usage: zqflasher-emu' err || fail "'$args' said: $(cat err)"
done

# stdin and stdout are the command's own; the emulator's words go to stderr only.
out=$(printf 'line one\nline two\n' | emu -- cat 2>err) || fail "cat exited $?"
[[ $out == $'line one\nline two' ]] || fail "the command's stdout: $out"
[[ ! -s err ]] || fail "stderr of a plain run: $(cat err)"

# A passed-on signal: the command's handler runs, its status is the emulator's; what it left
# running in its group is gone after it.
for sig in TERM INT; do
  rm -f ready
  "$EMU" --scenario board.ini --transcript t.jsonl -- sh -c "sleep 300 & echo \$! >bg.pid; trap 'echo caught $sig; exit 7' $sig; : >ready; wait" >out 2>err &
  pid=$!
  for _ in $(seq 100); do [[ -e ready ]] && break; sleep 0.05; done
  [[ -e ready ]] || fail "the command did not start: $(cat err)"
  kill -"$sig" "$pid"
  rc=0
  wait "$pid" || rc=$?
  [[ $rc -eq 7 && $(cat out) == "caught $sig" ]] || fail "SIG$sig: exit $rc, printed: $(cat out) $(cat err)"
  grep -q "\"ev\":\"signal\",\"t\":[0-9.]*,\"signal\":$(kill -l "$sig")}" t.jsonl || fail "no signal event for SIG$sig"
  bg=$(cat bg.pid)
  for _ in $(seq 40); do
    state=$(awk '{print $3}' "/proc/$bg/stat" 2>/dev/null || echo gone)
    [[ $state == gone || $state == Z ]] && break
    sleep 0.05
  done
  [[ $state == gone || $state == Z ]] || fail "SIG$sig: the command's background sleep is still running ($state)"
done

# A watchdog, when given, kills the command and its group (status 124).
rc=0
emu --watchdog 1 -- sleep 30 || rc=$?
[[ $rc -eq 124 ]] || fail "--watchdog 1 over sleep 30 exited $rc"
grep -q '"ev":"watchdog"' t.jsonl || fail "no watchdog event"
echo "emulator command line: ok"
