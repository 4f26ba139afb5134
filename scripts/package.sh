#!/usr/bin/env bash
# Builds the Debian packages of tarnwick for amd64, armel, armhf and arm64 (or the
# architectures named as arguments) into build-pkg/debs/, checks each with
# lintian, and runs the install test on the native one (scripts/install_test.sh:
# a clean Debian root booted with systemd). Installs what it needs first.
#   scripts/package.sh                 all four, then the install test
#   scripts/package.sh armhf           one architecture
#   NO_INSTALL_TEST=1 scripts/package.sh
# Environment: JOBS (default 6), TARNWICK_PKG_VERSION (default from git).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arches=("$@")
((${#arches[@]})) || arches=(amd64 armel armhf arm64)
native=$(dpkg --print-architecture)
cross=()
for a in "${arches[@]}"; do [ "$a" = "$native" ] || cross+=("$a"); done
bash scripts/setup_cross.sh "${cross[@]}"

# Version: scripts/version.sh (<project version>~git<commit count>.<commit>),
# so each later commit sorts above the one before and below the release.
version=${TARNWICK_PKG_VERSION:-$(bash scripts/version.sh)}
commit=$(bash scripts/version.sh --commit)
build_date=$(bash scripts/version.sh --date)
if [ "$(git rev-parse --is-shallow-repository 2>/dev/null)" = true ]; then
  echo "package: warning: a shallow clone counts fewer commits, so this version sorts low" >&2
fi

out=$root/build-pkg/debs
mkdir -p "$out"
for arch in "${arches[@]}"; do
  tree=$root/build-pkg/$arch
  toolchain=()
  if [ "$arch" != "$native" ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$arch.cmake")
  fi
  echo "package: $arch ($version)"
  # Debian's hardening flags for the target (stack protector, fortify,
  # relro, bind-now; PIE is the compiler's default), as a Debian build uses.
  (
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch dpkg-buildflags --export=sh)"
    export CXXFLAGS="$CPPFLAGS $CXXFLAGS" CFLAGS="$CPPFLAGS $CFLAGS"
    cmake -S . -B "$tree" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=None \
      -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_PACKAGE=ON \
      -DTARNWICK_VERSION="$version" -DTARNWICK_COMMIT="$commit" -DTARNWICK_BUILD_DATE="$build_date" \
      >/dev/null
    ninja -C "$tree" -j"${JOBS:-6}" >/dev/null
  )
  rm -f "$tree"/tarnwick_*.deb
  # dpkg-shlibdeps looks the libraries up in the target's multiarch folders.
  (cd "$tree" && DEB_HOST_ARCH=$arch cpack -G DEB >/dev/null)
  deb=$(ls "$tree"/tarnwick_*_"$arch".deb)
  rm -f "$out"/tarnwick_*_"$arch".deb  # one package per architecture
  cp "$deb" "$out/"
  echo "package: $out/$(basename "$deb") ($(stat -c %s "$deb") bytes)"
  dpkg-deb -f "$deb" Depends | sed 's/^/package:   Depends: /'
done

# Lintian: the tags left out, and the informational ones that remain, are
# explained in packaging/lintian-overrides.txt.
status=0
for arch in "${arches[@]}"; do
  deb=$(ls "$out"/tarnwick_"$version"-*_"$arch".deb)
  if ! lintian --suppress-tags-from-file packaging/lintian-overrides.txt "$deb"; then status=1; fi
done
((status == 0)) || { echo "package: lintian found errors" >&2; exit 1; }

if [ -z "${NO_INSTALL_TEST:-}" ] && [[ " ${arches[*]} " == *" $native "* ]]; then
  bash scripts/install_test.sh "$(ls "$out"/tarnwick_"$version"-*_"$native".deb)"
fi
echo "package: done: $(cd "$out" && ls tarnwick_"$version"-*.deb | tr '\n' ' ')"
