#!/usr/bin/env bash
# Fails when a source file includes a header of a folder it may not use.
# The allowed sets mirror the link lines in src/*/CMakeLists.txt (transitively).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [core]="core"
  [stringsp]="stringsp core"
  [fileutils]="fileutils core"
  [pool]="pool core"
  [base]="base pool core"
  [config]="config base pool fileutils stringsp util core"
  [rule]="rule config base pool fileutils stringsp util core"
  [util]="util core"
  [ddns]="ddns config base pool fileutils stringsp util core"
  [ginutils]="ginutils stringsp core"
  [web]="web rule config base pool ginutils fileutils stringsp util core"
  [main]="main web ddns util rule config base pool ginutils fileutils stringsp core"
)
status=0
for dir in src/*/; do
  pkg=$(basename "$dir")
  ok=" ${allowed[$pkg]:-} "
  while IFS= read -r hit; do
    file=${hit%%:*}
    inc=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
    if [[ "$ok" != *" $inc "* ]]; then
      echo "layer violation: $file includes $inc/ (allowed: ${allowed[$pkg]:-none})"
      status=1
    fi
  done < <(grep -HE '^#include "[a-z_]+/' -r "$dir" --include='*.h' --include='*.cc' || true)
done
[ $status -eq 0 ] && echo "layers: every include points downward"
exit $status
