#!/usr/bin/env bash
# Fails when a source file includes a header of a folder it may not use. What
# a folder may use is read from its tw_module() declaration in
# src/<folder>/CMakeLists.txt: the tw_* libraries after DEPS (TEST_DEPS only
# reach the test program), followed transitively, plus the folder itself.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A direct=()
for cm in src/*/CMakeLists.txt; do
  pkg=$(basename "$(dirname "$cm")")
  # The declaration may span lines: join them, take the first tw_module(...).
  decl=$(tr '\n' ' ' <"$cm" | grep -oE 'tw_module\([^)]*\)' | head -n1 || true)
  if [[ -z "$decl" ]]; then
    echo "layers: $cm has no tw_module() declaration"
    exit 1
  fi
  deps=$(sed -E 's/^tw_module\([a-z_]+//; s/\)$//; s/TEST_DEPS.*//; s/.*DEPS//' <<<"$decl")
  list=""
  for d in $deps; do
    [[ "$d" == tw_* ]] && list+=" ${d#tw_}"
  done
  direct[$pkg]=$list
done

# The folder and everything reachable from it over the declared edges.
reachable() {
  local -A seen=([$1]=1)
  local queue=("$1") p d
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for d in ${direct[$p]:-}; do
      if [[ -z "${seen[$d]:-}" ]]; then
        seen[$d]=1
        queue+=("$d")
      fi
    done
  done
  echo "${!seen[@]}"
}

status=0
for dir in src/*/; do
  pkg=$(basename "$dir")
  allowed=$(reachable "$pkg")
  ok=" $allowed "
  while IFS= read -r hit; do
    file=${hit%%:*}
    inc=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
    if [[ "$ok" != *" $inc "* ]]; then
      echo "layer violation: $file includes $inc/ (allowed: $allowed)"
      status=1
    fi
  done < <(grep -HE '^#include "[a-z_]+/' -r "$dir" --include='*.h' --include='*.cc' || true)
done
[ $status -eq 0 ] && echo "layers: every include points downward"
exit $status
