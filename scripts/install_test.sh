#!/usr/bin/env bash
# Install test of a native tarnwick .deb in a clean Debian root booted with
# systemd (systemd-nspawn, private network): packaging/install_check.sh runs
# there as a unit after boot and checks install, files, modes, user, first
# login, the service and its hardening, the admin page's restart, crash
# restart, upgrade, remove and purge. The root holds only Debian's essential
# packages, systemd, curl and procps, plus the package's Depends, so a
# missing dependency shows up as a daemon that does not start.
#   scripts/install_test.sh build-pkg/debs/tarnwick_<version>_amd64.deb
# The root image is cached in build-pkg/ per dependency list (about 30 s to
# make from the machine's Debian sources; the test itself about 40 s).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 tarnwick_<version>_<arch>.deb" >&2; exit 2; }
deb=$(realpath "$1")
for tool in mmdebstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "install_test: $tool missing (scripts/setup_cross.sh installs it)" >&2; exit 1; }
done

work=$PWD/build-pkg/install-test
mkdir -p "$work"
deps=$(dpkg-deb -f "$deb" Depends | sed -E 's/\([^)]*\)//g; s/[[:space:]]//g')
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
image=$PWD/build-pkg/root-$suite-$(echo "$deps" | sha256sum | cut -c1-12).tar
if [ ! -f "$image" ]; then
  echo "install_test: making a clean $suite root with $deps"
  # No mirror named: mmdebstrap takes the machine's own apt sources.
  mmdebstrap --quiet --format=tar --variant=apt --include="systemd,systemd-sysv,dbus,curl,procps,$deps" \
    "$suite" "$image.tmp"
  mv "$image.tmp" "$image"
fi

root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$image"
mkdir -p "$root/root/check"
cp "$deb" "$root/root/check/tarnwick.deb"
install -m 0755 packaging/install_check.sh "$root/root/check/install_check.sh"
# The check runs once the system is up, then powers the container off.
cat >"$root/etc/systemd/system/install-check.service" <<'UNIT'
[Unit]
Description=tarnwick package install test
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c '/root/check/install_check.sh /root/check/tarnwick.deb >/root/check/log 2>&1; echo $? >/root/check/status'
ExecStartPost=/bin/systemctl poweroff --no-block
UNIT
ln -s /etc/systemd/system/install-check.service "$root/etc/systemd/system/multi-user.target.wants/install-check.service"
# Nothing waits for a console login in the container.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"

echo "install_test: booting the root with systemd"
timeout 300 systemd-nspawn --quiet --register=no --keep-unit --private-network \
  --console=pipe -D "$root" --boot >"$work/console.log" 2>&1 </dev/null || true
if [ ! -f "$root/root/check/status" ]; then
  echo "install_test: the check did not finish; console:" >&2
  tail -40 "$work/console.log" >&2
  exit 1
fi
cat "$root/root/check/log"
status=$(cat "$root/root/check/status")
rm -rf "$root"
exit "$status"
