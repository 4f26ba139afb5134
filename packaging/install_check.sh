#!/bin/sh
# Runs inside the clean Debian root that scripts/install_test.sh boots with
# systemd: installs the package, then checks what a user of it relies on:
# files, modes, the system user, the first login, the running service and
# its hardening, the restart from the admin page, the restart after a crash,
# reload, a broken file (refused by the reload, -t and the upgrade), stop,
# levels in the journal, an admin port another program holds (relays go on),
# upgrade, remove and purge. Prints one line per check and a closing
# "install test: N passed, M failed" line.
set -u
DEB=$1
STATE=/var/lib/tarnwick
ADMIN=http://127.0.0.1:16601
passed=0
failed=0

check() { # description, then a command that succeeds when the check holds
	what=$1
	shift
	if "$@" >/dev/null 2>&1; then
		passed=$((passed + 1))
		echo "ok    $what"
	else
		failed=$((failed + 1))
		echo "FAIL  $what"
	fi
}
equals() { [ "$1" = "$2" ] || { echo "  got '$1', want '$2'" >&2; return 1; }; }
mode_owner() { stat -c '%a %U:%G' "$1"; }
main_pid() { systemctl show -p MainPID --value tarnwick; }
# Polls a command for up to $1 tenths of a second.
within() {
	n=$1
	shift
	while [ "$n" -gt 0 ]; do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.1
		n=$((n - 1))
	done
	return 1
}
answers() { curl -sf --max-time 2 "$1/version" | grep -q '"ret":0'; }
pid_changed_from() { p=$(main_pid); [ "$p" != 0 ] && [ "$p" != "$1" ] && answers "$ADMIN"; }
api() { # method, path, [body]
	curl -s --max-time 10 -X "$1" -H "Authorization: $TOKEN" ${3:+-d "$3"} "$ADMIN$2"
}

# --- install -------------------------------------------------------------
install_out=$(dpkg -i "$DEB" 2>&1)
echo "$install_out" | sed 's/^/  dpkg: /'
check "dpkg -i succeeds" dpkg-query -W -f='${Status}' tarnwick
check "postinst prints where the first password is" \
	sh -c "echo \"\$1\" | grep -q 'account admin, password in $STATE/admin-password'" - "$install_out"

check "binary /usr/bin/tarnwick 755 root" equals "$(mode_owner /usr/bin/tarnwick)" "755 root:root"
check "unit in /lib/systemd/system, 644" equals "$(mode_owner /lib/systemd/system/tarnwick.service)" "644 root:root"
check "man page tarnwick(8)" test -s /usr/share/man/man8/tarnwick.8.gz
check "system user tarnwick, home $STATE, no login shell" \
	sh -c 'getent passwd tarnwick | awk -F: "\$3 < 1000 && \$6 == \"$0\" && \$7 ~ /nologin|false/" | grep -q .' "$STATE"
check "state folder 750 tarnwick" equals "$(mode_owner $STATE)" "750 tarnwick:tarnwick"
check "configuration 600 tarnwick" equals "$(mode_owner $STATE/tarnwick.json)" "600 tarnwick:tarnwick"
check "password file 600 root" equals "$(mode_owner $STATE/admin-password)" "600 root:root"
PASSWORD=$(cat $STATE/admin-password)
check "configuration holds account admin and a hash, not the password" \
	sh -c "grep -q '\"AdminAccount\": \"admin\"' $STATE/tarnwick.json &&
		grep -q '\"AdminPassword\": \"pbkdf2-sha256\\\$' $STATE/tarnwick.json &&
		! grep -q '$PASSWORD' $STATE/tarnwick.json"

# --- the running service -------------------------------------------------
check "service enabled" equals "$(systemctl is-enabled tarnwick)" "enabled"
check "service started by postinst, admin port answers" within 100 answers "$ADMIN"
PID=$(main_pid)
check "runs as tarnwick" equals "$(ps -o user= -p "$PID")" "tarnwick"
check "only CAP_NET_BIND_SERVICE, ambient" \
	sh -c "grep -q '^CapAmb:.*0000000000000400' /proc/$PID/status && grep -q '^CapEff:.*0000000000000400' /proc/$PID/status"
# LimitNOFILE=65536, or as much as this container's init may hand out.
NOFILE=$(awk '/Max open files/ { print ($5 < 65536 ? $5 : 65536) }' /proc/1/limits)
check "descriptor limit $NOFILE (LimitNOFILE=65536)" \
	sh -c "grep -Eq 'Max open files +$NOFILE +$NOFILE' /proc/$PID/limits"
TOKEN=$(curl -s --max-time 10 -X POST -d "{\"Account\":\"admin\",\"Password\":\"$PASSWORD\"}" "$ADMIN/api/login" |
	sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
check "first login with the password file" test -n "$TOKEN"
check "status page reads the process figures under the hardening" \
	sh -c "curl -s --max-time 10 -H 'Authorization: $TOKEN' $ADMIN/api/status | grep '\"ret\":0' | grep -qv '\"processUsedMem\":\"0.00B\"'"
add_low_rule() {
	api POST /api/rule '{"Name":"low","RelayType":"tcp","ListenIP":"127.0.0.1","ListenPorts":"80","TargetIP":"127.0.0.1","TargetPorts":"16601","Options":{}}' |
		grep -q '"ret":0'
}
check "a rule on port 80 (below 1024) starts" add_low_rule
check "and relays" within 50 answers http://127.0.0.1:80
if command -v systemd-analyze >/dev/null; then
	systemd-analyze security tarnwick.service 2>/dev/null | tail -1 | sed 's/^/  /'
fi

# --- restart from the admin page: systemd starts the new process ---------
api GET /api/reboot_program >/dev/null
check "admin page restart: a new main process answers" within 100 pid_changed_from "$PID"
check "  counted as a restart of the unit, not a failure" \
	sh -c '[ "$(systemctl show -p NRestarts --value tarnwick)" = 1 ] && systemctl is-active -q tarnwick &&
		[ "$(systemctl show -p Result --value tarnwick)" = success ]'
check "  one tarnwick process, inside the unit" \
	sh -c '[ "$(pgrep -c -x tarnwick)" = 1 ] && grep -q tarnwick.service /proc/$(pgrep -x tarnwick)/cgroup'
check "  the rule on port 80 came back from the file" within 50 answers http://127.0.0.1:80

# --- a crash: Restart=on-failure ------------------------------------------
PID=$(main_pid)
kill -SEGV "$PID"
check "after a crash systemd starts it again" within 100 pid_changed_from "$PID"

# --- reload, stop, and a broken file ---------------------------------------
PID=$(main_pid)
# A new process has a new login key: log in again.
TOKEN=$(curl -s --max-time 10 -X POST -d "{\"Account\":\"admin\",\"Password\":\"$PASSWORD\"}" "$ADMIN/api/login" |
	sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
logged() { api GET /api/logs | grep -q "$1"; }
same_pid() { [ "$(main_pid)" = "$PID" ]; }
reloaded_unchanged() { logged '重新载入配置文件.*配置无变化' && same_pid; }
refused_by_reload() { logged '失败,配置未作改变' && same_pid && answers http://127.0.0.1:80; }
check_names_line() {
	out=$(tarnwick -t -c $STATE/tarnwick.json 2>&1)
	[ $? = 1 ] && echo "$out" | grep -q "tarnwick.json:$LINE:"
}
postinst_names_line() { echo "$upgrade_out" | grep -q "tarnwick.json:$LINE:" && echo "$upgrade_out" | grep -q 'not restarted'; }
left_alone() { same_pid && systemctl is-active -q tarnwick && answers http://127.0.0.1:80; }
stopped_cleanly() {
	systemctl stop tarnwick && [ "$(systemctl show -p ExecMainStatus --value tarnwick)" = 0 ] &&
		[ "$(systemctl show -p Result --value tarnwick)" = success ] && ! pgrep -x tarnwick
}
check "systemctl reload succeeds" systemctl reload tarnwick
check "  the same main process reads the file again" within 50 reloaded_unchanged
# A connection through the port-80 rule stays open across a reload that
# changes that rule's name (same key and options) in the file.
sleep 30 | curl -s --max-time 30 telnet://127.0.0.1:80 >/dev/null 2>&1 &
HELD=$!
sleep 1
sed -i 's/"Name": "low"/"Name": "low-renamed"/' $STATE/tarnwick.json
systemctl reload tarnwick
renamed_by_reload() { logged '重新载入配置文件.*修改规则' && api GET /api/rulelist | grep -q '"low-renamed"'; }
check "a reload applies the changed rule" within 50 renamed_by_reload
alive() { grep -Eq '^State:[[:space:]]*[RSD]' "/proc/$1/status"; }  # not ended (a zombie is)
check "  and the relayed connection through it stays open" alive "$HELD"
kill "$HELD" 2>/dev/null
cp -p $STATE/tarnwick.json /root/check/good.json
# "ProxyCountLimit" loses its colon: a syntax error on that line.
sed -i 's/"ProxyCountLimit": /"ProxyCountLimit" /' $STATE/tarnwick.json
LINE=$(grep -n '"ProxyCountLimit"' $STATE/tarnwick.json | cut -d: -f1)
systemctl reload tarnwick
check "a broken file is refused by the reload, nothing changes" within 50 refused_by_reload
check "tarnwick -t names the line and exits 1" check_names_line
upgrade_out=$(dpkg -i "$DEB" 2>&1)
echo "$upgrade_out" | sed 's/^/  dpkg: /'
check "upgrade onto the broken file: postinst names the line, no restart" postinst_names_line
check "  and leaves the running daemon alone" left_alone
cp -p /root/check/good.json $STATE/tarnwick.json
check "systemctl stop: SIGTERM ends the daemon with status 0" stopped_cleanly
systemctl start tarnwick
check "  and starts again" within 100 answers "$ADMIN"

# --- the journal, and an admin port another program holds ----------------
TOKEN=$(curl -s --max-time 10 -X POST -d "{\"Account\":\"admin\",\"Password\":\"$PASSWORD\"}" "$ADMIN/api/login" |
	sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
journal_has() { journalctl -u tarnwick -p "$1" -o cat --no-pager | grep -q "$2"; }
failed_login_is_a_warning() {
	curl -s --max-time 10 -X POST -d '{"Account":"admin","Password":"wrong"}' "$ADMIN/api/login" >/dev/null
	within 50 journal_has warning '^\[127.0.0.1\]后台登录失败'
}
# A rule on the admin port cannot listen: an error the operator must see.
api POST /api/rule '{"Name":"clash","RelayType":"tcp","ListenIP":"127.0.0.1","ListenPorts":"16601","TargetIP":"127.0.0.1","TargetPorts":"9","Options":{}}' >/dev/null
check "a port that cannot be opened is in the journal at error level" within 50 journal_has err '^监听IP端口\[127.0.0.1:16601\]已被占用'
check "  journal lines carry no time of their own" journal_has info '^AdminWeb listen on :16601'
check "  a failed login is a warning with its source" failed_login_is_a_warning
api DELETE "/api/rule?rule=tcp@127.0.0.1:16601to127.0.0.1:9" >/dev/null
systemctl stop tarnwick
# Another program on the admin port (a second daemon on its defaults).
/usr/bin/tarnwick -p 16601 >/root/check/holder.log 2>&1 &
HOLDER=$!
within 50 answers "$ADMIN"
systemctl start tarnwick
PID=$(main_pid)
RESTARTS=$(systemctl show -p NRestarts --value tarnwick)
relays() { curl -s --max-time 2 -o /dev/null http://127.0.0.1:80/; }
says_once_and_relays() { journal_has err '无法监听,转发照常进行' && relays; }
not_restarted() {
	[ "$(main_pid)" = "$PID" ] && [ "$(systemctl show -p NRestarts --value tarnwick)" = "$RESTARTS" ] &&
		systemctl is-active -q tarnwick && relays
}
admin_back_in_same_process() { answers "$ADMIN" && [ "$(main_pid)" = "$PID" ]; }
check "admin port taken: the service says so and keeps relaying" within 100 says_once_and_relays
sleep 70  # past the 60 s after which the daemon used to exit and be restarted
check "  no restart in 70 s: the same process, relays not cut" not_restarted
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
check "  once the port is free the admin page comes back" within 900 admin_back_in_same_process

# --- upgrade, remove, purge ----------------------------------------------
SUM=$(sha256sum $STATE/tarnwick.json $STATE/admin-password)
PID=$(main_pid)
check "upgrade (reinstall) succeeds" dpkg -i "$DEB"
check "  keeps the configuration and the password file" equals "$(sha256sum $STATE/tarnwick.json $STATE/admin-password)" "$SUM"
check "  restarts the service" within 100 pid_changed_from "$PID"
check "remove succeeds" dpkg -r tarnwick
check "  stops the service" sh -c '! pgrep -x tarnwick'
check "  removes the binary" test ! -e /usr/bin/tarnwick
check "  keeps the configuration" test -s $STATE/tarnwick.json
reinstall_quietly() { out=$(dpkg -i "$DEB" 2>&1) && ! echo "$out" | grep -q 'password in'; }
check "install after remove keeps the old configuration" reinstall_quietly
check "  and the service runs on it" within 100 answers http://127.0.0.1:80
check "purge succeeds" dpkg -P tarnwick
check "  deletes $STATE" test ! -e $STATE

echo "install test: $passed passed, $failed failed"
[ "$failed" = 0 ]
