#!/usr/bin/env bash
# The station as a system service, from the built .deb files installed on this machine: the package
# makes the service's user, its group for the boards and the folder of settings; `systemd-analyze
# verify` finds nothing in an instance of the installed template unit; the unit's command line, run
# as the unit runs it (its user and groups, its folders, its working folder, umask and
# environment), flashes emulated boards, keeps its records, logs and cache where the unit says,
# and drains on SIGTERM; a purge leaves neither the user, nor the groups, nor the folders.
#
# systemd is not this machine's service manager (no PID 1 systemd in a container), so the unit is
# not started by systemd here: its ExecStart line is run the way systemd would run it.
#
# Needs root and a machine where no zqflasher package is installed (else skipped, status 77).
# Usage: service_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "${1:?usage: service_test.sh BUILD_DIR}")
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "skipped: installs the package, needs root"; exit 77; }
if dpkg-query -W -f='${db:Status-Status}' zqflasher 2>/dev/null | grep -q installed ||
   dpkg-query -W -f='${db:Status-Status}' zqflasher-emulator 2>/dev/null | grep -q installed; then
  echo "skipped: a zqflasher package is installed on this machine; it is left alone"
  exit 77
fi
for user in zqstation; do
  ! getent passwd "$user" >/dev/null || { echo "skipped: the user $user exists already"; exit 77; }
done
# A short path: the emulation's socket paths must fit in 108 bytes.
ROOT=$(mktemp -d /tmp/zqsvXXXXXX)
installed=0
emu=
cleanup() {
  if [[ -n $emu ]] && kill -TERM "$emu" 2>/dev/null; then
    wait "$emu" || true
  fi
  if [[ $installed -eq 1 ]]; then
    rm -f /etc/zqstation/line1.conf /etc/zqstation/line1.recipe /etc/zqstation/image.bin
    dpkg --purge zqflasher-emulator zqflasher >/dev/null 2>&1 || true
  fi
  rm -rf "$ROOT"
}
trap cleanup EXIT

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$ROOT/out" >"$ROOT/cpack.log" 2>&1 ||
  { cat "$ROOT/cpack.log" >&2; fail "cpack failed"; }
installed=1
dpkg -i "$ROOT"/out/zqflasher_*.deb "$ROOT"/out/zqflasher-emulator_*.deb >"$ROOT/dpkg.log" 2>&1 ||
  { cat "$ROOT/dpkg.log" >&2; fail "dpkg -i failed"; }

# The user, its groups, the folder of settings.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd zqstation) || fail "no user zqstation"
[[ $uid -lt 1000 ]] || fail "zqstation is no system user: uid $uid"
[[ $home == /var/lib/zqstation && $shell == /usr/sbin/nologin ]] || fail "zqstation: home $home, shell $shell"
[[ $(id -gn zqstation) == zqstation ]] || fail "zqstation's group: $(id -gn zqstation)"
id -nG zqstation | grep -qw zqflasher || fail "zqstation is not in the group zqflasher: $(id -nG zqstation)"
[[ $(stat -c '%U:%G %a' /etc/zqstation) == "root:zqstation 750" ]] || fail "/etc/zqstation: $(stat -c '%U:%G %a' /etc/zqstation)"
unit=/usr/lib/systemd/system/zqstation@.service
[[ -f $unit ]] || fail "no $unit"
grep -q 'GROUP="zqflasher", MODE="0660"' /usr/lib/udev/rules.d/61-zqflasher-service.rules ||
  fail "61-zqflasher-service.rules gives the boards to no group"

# An instance: its settings, recipe and image.
cat >/etc/zqstation/line1.conf <<'CONF'
# line 1
recipe = line1.recipe
jobs = 2
json = yes
CONF
printf 'TD\nWL 0 /etc/zqstation/image.bin\n' >/etc/zqstation/line1.recipe
head -c 262144 /dev/urandom >/etc/zqstation/image.bin
chgrp zqstation /etc/zqstation/line1.conf /etc/zqstation/line1.recipe /etc/zqstation/image.bin
chmod 0640 /etc/zqstation/line1.conf /etc/zqstation/line1.recipe /etc/zqstation/image.bin

out=$(systemd-analyze verify zqstation@line1.service 2>&1) || fail "systemd-analyze verify:"$'\n'"$out"
[[ -z $out ]] || fail "systemd-analyze verify says:"$'\n'"$out"
echo "systemd-analyze verify zqstation@line1.service: nothing to say"

# The unit's command line for the instance, as systemd expands it.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "/usr/bin/zqstation --config /etc/zqstation/%i.conf" ]] || fail "ExecStart=$exec_start"
read -ra command <<<"${exec_start//%i/line1}"
value() { sed -n "s/^$1=//p" "$unit"; }
[[ $(value User) == zqstation && $(value Group) == zqstation && $(value SupplementaryGroups) == zqflasher ]] ||
  fail "the unit's user and groups"
[[ $(value StateDirectory) == zqstation/%i && $(value LogsDirectory) == zqstation/%i &&
   $(value CacheDirectory) == zqstation/%i && $(value WorkingDirectory) == /var/lib/zqstation/%i ]] ||
  fail "the unit's folders"
umask_value=$(value UMask)

# What systemd does before ExecStart: the folders (owned by the user), then the user, its groups,
# no new privileges, no capability, the umask, the working folder and the environment.
for dir in /var/lib/zqstation/line1 /var/log/zqstation/line1 /var/cache/zqstation/line1; do
  install -d -o zqstation -g zqstation -m 0755 "$dir"
done
cat >"$ROOT/boards.ini" <<'INI'
[usb one]
vid=0x5a52
pid=0x0140
bcdusb=0x0201
ports=1
serial=SVC1

[usb two]
vid=0x5a52
pid=0x0140
bcdusb=0x0201
ports=2
serial=SVC2
INI
chmod 0755 "$ROOT"
chown zqstation "$ROOT"
unit_exec=(setpriv --reuid=zqstation --regid=zqstation --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all
           env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME=/var/lib/zqstation USER=zqstation
           LOGNAME=zqstation SHELL=/usr/sbin/nologin TMPDIR="$ROOT" STATE_DIRECTORY=/var/lib/zqstation/line1
           LOGS_DIRECTORY=/var/log/zqstation/line1 CACHE_DIRECTORY=/var/cache/zqstation/line1)
as_unit() { (cd /var/lib/zqstation/line1 && umask "$umask_value" && exec "${unit_exec[@]}" "$@"); }
echo "the unit's command line, as the unit runs it: $(printf '%q ' "${command[@]}")"
as_unit "${command[@]}" --print-config >"$ROOT/print.txt" || fail "--print-config: $(cat "$ROOT/print.txt")"
for line in "recipe = /etc/zqstation/line1.recipe" "jobs = 2" "log-dir = /var/log/zqstation/line1" \
            "cache = /var/cache/zqstation/line1" "db = /var/lib/zqstation/line1/station.db" \
            "tool = /usr/bin/zqflasher"; do
  grep -qxF "$line" "$ROOT/print.txt" || fail "--print-config lacks '$line':"$'\n'"$(cat "$ROOT/print.txt")"
done

# Under the emulator (which passes SIGTERM on to the station): two boards, then systemctl stop's SIGTERM.
(cd /var/lib/zqstation/line1 && umask "$umask_value" &&
 exec "${unit_exec[@]}" zqflasher-emu --scenario "$ROOT/boards.ini" --transcript "$ROOT/t.jsonl" -- "${command[@]}") \
  >"$ROOT/out.json" 2>"$ROOT/err.txt" &
emu=$!
for _ in $(seq 600); do
  [[ $(wc -l <"$ROOT/out.json") -ge 2 ]] && break
  sleep 0.1
done
kill -TERM "$emu"
rc=0
wait "$emu" || rc=$?
emu=
[[ $rc -eq 0 ]] || fail "the station exited $rc:"$'\n'"$(cat "$ROOT/out.json" "$ROOT/err.txt")"
[[ $(grep -c '"result":"ok"' "$ROOT/out.json") -eq 2 ]] || fail "results:"$'\n'"$(cat "$ROOT/out.json" "$ROOT/err.txt")"
grep -q '^zqstation: SIGTERM: no new run starts; 0 runs going' "$ROOT/err.txt" || fail "no drain: $(cat "$ROOT/err.txt")"
# Records, logs and cache where the unit keeps them, owned by its user, not readable by others.
[[ $(stat -c '%U %a' /var/lib/zqstation/line1/station.db) == "zqstation 640" ]] ||
  fail "records: $(stat -c '%U %a' /var/lib/zqstation/line1/station.db)"
logs=(/var/log/zqstation/line1/*-SVC*.log)
[[ ${#logs[@]} -eq 2 && $(stat -c '%U %a' "${logs[0]}") == "zqstation 640" ]] || fail "logs: ${logs[*]}"
report=$(as_unit "${command[@]}" --report --format json)
[[ $(grep -c '"result":"ok"' <<<"$report") -eq 2 ]] || fail "the records: $report"
echo "the unit's command line flashed 2 boards as zqstation: records, logs and cache in the unit's folders"

# A purge leaves nothing of the service behind.
rm -f /etc/zqstation/line1.conf /etc/zqstation/line1.recipe /etc/zqstation/image.bin
dpkg --purge zqflasher-emulator zqflasher >"$ROOT/purge.log" 2>&1 || { cat "$ROOT/purge.log" >&2; fail "purge"; }
installed=0
! getent passwd zqstation >/dev/null || fail "the user zqstation is left"
! getent group zqstation >/dev/null || fail "the group zqstation is left"
! getent group zqflasher >/dev/null || fail "the group zqflasher is left"
for path in /var/lib/zqstation /var/log/zqstation /var/cache/zqstation /etc/zqstation /usr/bin/zqstation "$unit"; do
  [[ ! -e $path ]] || fail "$path is left after the purge"
done
echo "service ok: installed, verified, run as the unit, purged"
