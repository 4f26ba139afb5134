#!/usr/bin/env bash
# Installs, only where missing, every Debian package the build and the tests need.
# Idempotent: a second run installs nothing. Runs as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  # clang's sanitizer and libFuzzer runtimes, and llvm-symbolizer for the
  # sanitizers' stack traces: only recommended by clang, so not brought with it
  libclang-rt-dev llvm
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libre2-dev zlib1g-dev libfmt-dev libidn2-dev libpsl-dev libc-ares-dev
  # the TCP relay's kernel fast path (BPF sockmap; built without it when missing)
  libbpf-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl procps iproute2 dnsmasq-base
  # a real PROXY protocol peer (sender and receiver) for the relay's tests
  haproxy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    # A fresh Debian set up with a root password has no sudo.
    command -v sudo >/dev/null || { echo "setup: ${missing[*]} missing: run this once as root (there is no sudo here)" >&2; exit 1; }
    sudo_cmd=(sudo)
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all build and test packages present"
