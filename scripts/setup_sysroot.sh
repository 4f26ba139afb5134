#!/usr/bin/env bash
# Builds, once, a Debian 12 root of the target's -dev packages for a cross
# build that cannot use multiarch: armel, whose libc Debian's security
# archive no longer builds, so libc6:armel cannot stand beside the host's
# patched libc6 (multiarch wants the same version of both). The root only
# holds files to compile and link against and for qemu-user to load; nothing
# in it runs. Prints the root's path on its last line.
#   scripts/setup_sysroot.sh armel     -> /var/cache/tarnwick-sysroot/armel
# Idempotent: an existing root whose package list is unchanged is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?architecture}
root=${TARNWICK_SYSROOT_DIR:-/var/cache/tarnwick-sysroot}/$arch
packages=(libc6-dev libstdc++-12-dev libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev
          libssl-dev libre2-dev zlib1g-dev libfmt-dev libidn2-dev libpsl-dev libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev)
stamp="$root/.tarnwick-packages"
want="bookworm usr-only ${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "$root"
  exit 0
fi
command -v mmdebstrap >/dev/null || {
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
}
echo "setup_sysroot: building the $arch root in $root" >&2
rm -rf "$root.new"
mkdir -p "$(dirname "$root")"
# extract: unpack the packages and their dependencies without running any
# of their scripts (no emulator needed).
mmdebstrap --quiet --variant=extract --arch="$arch" --include="$(IFS=,; echo "${packages[*]}")" \
  bookworm "$root.new" http://deb.debian.org/debian >&2
# Debian's -dev symlinks point at absolute paths (/lib/<triplet>/libz.so.1);
# inside a root those must be relative, or the linker follows them to the host.
find "$root.new" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root.new$target")" "$link"
done
# Only the files to link against and load: qemu-user -L looks every absolute
# path up in the root first, so a /dev or /etc left there would stand in for
# the host's under the tests (/dev/null would name the root's copy).
find "$root.new" -mindepth 1 -maxdepth 1 ! -name usr ! -name 'lib*' ! -name bin ! -name sbin \
  -exec rm -rf {} +
echo "$want" > "$root.new/.tarnwick-packages"
rm -rf "$root"
mv "$root.new" "$root"
echo "$root"
