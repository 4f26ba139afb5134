#!/usr/bin/env bash
# Installs, only where missing, what the armel, armhf and arm64 cross builds, their
# emulated test runs and the Debian packages need: Debian's cross compilers,
# the target architectures' -dev packages (multiarch), qemu-user and the
# packaging tools. Idempotent: a second run installs nothing. Runs as root or
# through sudo. Arguments: the architectures (default: armhf arm64; armel on
# request).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

arches=("$@")
((${#arches[@]})) || arches=(armhf arm64)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The build machine's packaging tools and the emulator.
packages=(qemu-user-static dpkg-dev fakeroot lintian file binutils scdoc mmdebstrap systemd-container)
# Per target: the compilers and the same libraries the native build uses.
target_dev=(libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev libre2-dev
            zlib1g-dev libfmt-dev libidn2-dev libpsl-dev libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev)
added_arch=0
sysroots=()
for a in "${arches[@]}"; do
  case "$a" in
    armel | armhf | arm64) ;;
    *) echo "setup_cross: unknown architecture $a (armel, armhf, arm64)" >&2; exit 2 ;;
  esac
  if [ "$a" != armel ] && ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$a"
    added_arch=1
  fi
  if [ "$a" = armel ]; then
    # armel's libraries come from a root of their own (scripts/setup_sysroot.sh):
    # only the compiler is installed here, from packages that need no libc6:armel.
    packages+=(g++-arm-linux-gnueabi mmdebstrap)
    sysroots+=("$a")
    continue
  fi
  packages+=("crossbuild-essential-$a")
  for p in "${target_dev[@]}"; do packages+=("$p:$a"); done
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup_cross: installing ${missing[*]}"
  if ((added_arch)) || ! apt-cache show "${missing[0]}" >/dev/null 2>&1; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  # A simulated run first: multiarch -dev packages must sit beside the native
  # ones, never replace them.
  if DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -s --no-install-recommends \
       "${missing[@]}" | grep -q '^Remv'; then
    echo "setup_cross: installing ${missing[*]} would remove packages; stopping" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
for a in "${sysroots[@]}"; do bash scripts/setup_sysroot.sh "$a" >/dev/null; done
echo "setup_cross: cross toolchains, target libraries and qemu-user present for ${arches[*]}"
