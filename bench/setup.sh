#!/usr/bin/env bash
# Installs the peers and load tools that bench/run.sh compares against.
# Idempotent: only packages that are missing are installed, and the package
# index is refreshed once, only when something has to be installed.
set -euo pipefail

# Binary that each package provides, so a package is skipped when its tool
# is already on the PATH (however it got there).
declare -A provides=(
  [iperf3]=iperf3
  [socat]=socat
  [haproxy]=haproxy
  [nginx]=nginx
  [libnginx-mod-stream]=
  [rinetd]=rinetd
  [pen]=pen
  [gcc]=cc
  [procps]=ps
  [util-linux]=taskset
  [curl]=curl
  [jq]=jq
  [iproute2]=ss
)
order=(iperf3 socat haproxy nginx libnginx-mod-stream rinetd pen gcc procps util-linux curl jq iproute2)

missing=()
for pkg in "${order[@]}"; do
  bin=${provides[$pkg]}
  if [[ -n $bin ]] && command -v "$bin" >/dev/null 2>&1; then
    continue
  fi
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    continue
  fi
  # Any nginx flavour that already carries the stream module will do.
  if [[ $pkg == libnginx-mod-stream ]] && ls /usr/lib/nginx/modules/ngx_stream_module.so >/dev/null 2>&1; then
    continue
  fi
  missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "setup: everything is installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Packages whose maintainer scripts would start a system service: keep them
# from doing so (the benchmark starts its own instances with its own configs).
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  made_policy=1
fi
trap '[[ $made_policy == 1 ]] && rm -f "$policy"' EXIT
apt-get install -y -qq --no-install-recommends "${missing[@]}"

# A packaged service may still have been started (e.g. without systemd the
# init script can run anyway); stop the ones that hold well-known ports.
for svc in nginx haproxy rinetd; do
  if pgrep -x "$svc" >/dev/null 2>&1; then
    if command -v service >/dev/null 2>&1; then
      service "$svc" stop >/dev/null 2>&1 || true
    fi
  fi
done
echo "setup: done"
