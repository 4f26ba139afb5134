#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) as root in a fresh Debian 12 root: a
# bookworm minbase from debootstrap with nothing in it but what the project's
# own scripts install, a clean clone of one commit, and this machine's CA
# certificates. It shows the set-up steps that a machine with tools installed
# beforehand hides.
#   scripts/fresh_root_test.sh [COMMIT]            (default HEAD), both stages
#   TEST_STAGES=release scripts/fresh_root_test.sh  the release stage alone
#   FRESH_ROOT_KEEP=1   keeps the root after the run, to look into a failure
#   FRESH_ROOT_CACHE    where the base tarball, the runs and their logs live
#                       (default /var/cache/tarnwick-fresh-root)
# The base root is made once and kept as a tarball; each run unpacks a new copy
# and deletes it at the end. The run's mounts live in a mount namespace of its
# own and its processes in a pid namespace of their own, so neither outlives it,
# whatever way it ends. The root is entered with pivot_root, not a bare chroot,
# so that the tests that make user and network namespaces run there as well.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
started=$SECONDS
repo="$(cd "$(dirname "$0")/.." && pwd)"
commit=$(git -C "$repo" rev-parse --verify "${1:-HEAD}^{commit}")
cache=${FRESH_ROOT_CACHE:-/var/cache/tarnwick-fresh-root}
mirror=${FRESH_ROOT_MIRROR:-http://deb.debian.org/debian}
arch=$(dpkg --print-architecture)
base="$cache/bookworm-minbase-$arch.tar.gz"
mkdir -p "$cache/logs"

elapsed() { local s=$((SECONDS - started)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

# Runs left behind by a run that was killed outright (their pid is gone): the
# namespace of one may still be running, which ends first.
for old in "$cache"/run.*; do
  [ -d "$old" ] || continue
  kill -0 "${old##*.}" 2>/dev/null && continue
  if [ -f "$old/unshare.pid" ]; then
    u=$(cat "$old/unshare.pid")
    if tr '\0' ' ' <"/proc/$u/cmdline" 2>/dev/null | grep -qF "$old/root"; then
      kill -KILL "$u" 2>/dev/null || true
      while kill -0 "$u" 2>/dev/null; do sleep 1; done
    fi
  fi
  echo "fresh-root: removing $old, left by an earlier run"
  rm -rf --one-file-system "$old"
done

command -v debootstrap >/dev/null || {
  echo "fresh-root: installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

# The base root, made once (under a lock, so two runs never make it together).
exec 9>"$cache/base.lock"
flock 9
if [ ! -s "$base" ]; then
  echo "fresh-root: making the bookworm minbase root (debootstrap)"
  tmp="$cache/base.$$"
  rm -rf "$tmp"
  if ! debootstrap --variant=minbase --arch="$arch" bookworm "$tmp" "$mirror" >"$cache/logs/debootstrap.log" 2>&1; then
    tail -20 "$cache/logs/debootstrap.log" >&2
    rm -rf --one-file-system "$tmp"
    exit 1
  fi
  tar --numeric-owner -C "$tmp" -czf "$base.part" .
  mv "$base.part" "$base"
  rm -rf --one-file-system "$tmp"
fi
flock -u 9

run="$cache/run.$$"
root="$run/root"
log="$cache/logs/run-$(date -u +%Y%m%dT%H%M%SZ)-${commit:0:12}.log"
child=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # unshare holds SIGTERM back while its child runs: only SIGKILL ends it, and
  # with it (--kill-child) pid 1 of the run's namespace and so every process there.
  if [ -n "$child" ]; then kill -KILL "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  # The mounts were made in the run's own namespace and are gone with it; any
  # still seen here (a kernel that ignored the namespace) go before the delete.
  local m
  for m in $(findmnt -rn -o TARGET | grep -F "$run/" | sort -r); do umount -l "$m" || true; done
  # Tests that skipped themselves (a missing tool or permission shows here first).
  local f
  for f in "$root"/root/tarnwick/build*/Testing/Temporary/LastTest.log; do
    [ -f "$f" ] || continue
    grep -h '^\[  SKIPPED \] [A-Za-z]' "$f" | sort -u | sed "s|^|fresh-root: ${f#"$root"/root/tarnwick/} |" || true
  done
  if [ -n "${FRESH_ROOT_KEEP:-}" ]; then
    echo "fresh-root: root kept in $root"
  else
    rm -rf --one-file-system "$run"
  fi
  echo "fresh-root: $( ((rc == 0)) && echo passed || echo "FAILED ($rc)") in $(elapsed); log $log"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$root"
tar --numeric-owner -C "$root" -xpzf "$base"

# What a fresh machine here has besides Debian's base: the CA certificates (the
# bundle, and the local ones that update-ca-certificates would keep), the name
# server, the mirror's suites and apt's date checks.
mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/resolv.conf"
# debootstrap writes no hosts file; Debian's installer and images write this one.
cat >"$root/etc/hosts" <<EOF
127.0.0.1 localhost
::1 localhost ip6-localhost ip6-loopback
EOF
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date) ' >"$root/etc/apt/apt.conf.d/50fresh-root" || true

git clone -q --no-hardlinks "$repo" "$root/root/tarnwick"
# A commit that no branch holds is not in the clone: fetch it by name.
git -C "$root/root/tarnwick" cat-file -e "$commit^{commit}" 2>/dev/null ||
  git -C "$root/root/tarnwick" fetch -q "$repo" "$commit"
git -C "$root/root/tarnwick" checkout -q --detach "$commit"

# Inside: the test command, then the set-up once more, which must find
# everything in place and install nothing.
cat >"$root/root/fresh-root-run.sh" <<'EOF'
set -uo pipefail
umount -l /.oldroot && rmdir /.oldroot
cd /root/tarnwick
bash scripts/test.sh || exit
again=$({ bash scripts/setup.sh && bash scripts/setup_ui.sh --browser; } 2>&1) || { echo "$again"; exit 1; }
if grep -E 'installing|bringing|npm ci' <<<"$again"; then
  echo "fresh-root: the second set-up installed something"
  exit 1
fi
echo "fresh-root: the second set-up installed nothing"
EOF

env_in=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM="${TERM:-dumb}"
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  LANG="${LANG:-C.UTF-8}"
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
  SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt SSL_CERT_DIR=/etc/ssl/certs
  CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt GIT_SSL_CAINFO=/etc/ssl/certs/ca-certificates.crt)
for v in TEST_STAGES FUZZ_SECONDS BUILD_TYPE TARNWICK_NODE_FROM_REGISTRY; do
  if [ -n "${!v:-}" ]; then env_in+=("$v=${!v}"); fi
done

echo "fresh-root: commit $commit, TEST_STAGES=${TEST_STAGES:-all}, $(nproc) cores, root $root"
# pid 1 of the new pid namespace mounts what the tests need, moves into the root
# and runs the test command; when it ends, the kernel ends every process left.
inner='
set -euo pipefail
r=$1; shift
mount --bind "$r" "$r"
mount -t proc proc "$r/proc"
mount -t sysfs sysfs "$r/sys"
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
mount -t tmpfs -o mode=755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mkdir -p "$r/.oldroot"
cd "$r"
pivot_root . .oldroot
exec /usr/sbin/chroot . /usr/bin/env -i "$@" /bin/bash /root/fresh-root-run.sh
'
set +e
unshare --mount --pid --fork --kill-child --propagation private \
  bash -c "$inner" inner "$root" "${env_in[@]}" > >(tee "$log") 2>&1 &
child=$!
echo "$child" >"$run/unshare.pid"
wait "$child"
rc=$?
child=""
set -e
exit "$rc"
