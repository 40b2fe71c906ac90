#!/usr/bin/env bash
# Builds the QUIC library the engine links: Debian 12's own ngtcp2 source
# package with our patch (third_party/ngtcp2/*.patch: a slot for a congestion
# controller supplied by the program), compiled as static libraries with the
# GnuTLS crypto back end into a prefix inside the build folder.
#
#   scripts/ngtcp2.sh [PREFIX]   (default: build/deps/ngtcp2)
#
# A prefix whose stamp names the same source version, patch and script is
# left as it is, so only a fresh machine (or a changed patch) pays the build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
prefix=${1:-$root/build/deps/ngtcp2}
version=0.12.1
jobs=${NGTCP2_JOBS:-3}

patches=("$root"/third_party/ngtcp2/*.patch)
stamp_text="ngtcp2 $version $(cat "${patches[@]}" "$0" | sha256sum | cut -c1-16)"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp_text" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

# apt-get source needs a deb-src entry; Debian 12 images carry only binary
# entries, so one is added beside them, for the same mirrors and suites.
if ! apt-get source --print-uris ngtcp2 >/dev/null 2>&1; then
  echo "ngtcp2: adding Debian source entries and refreshing the package lists"
  $SUDO tee /etc/apt/sources.list.d/norvane-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ngtcp2-build.XXXXXX")
trap 'rm -rf "$work" "${staging:-}"' EXIT
echo "ngtcp2: fetching Debian's source package"
(cd "$work" && apt-get source -qq -o APT::Sandbox::User=root ngtcp2 >/dev/null)
src=$(find "$work" -maxdepth 1 -type d -name "ngtcp2-$version*" | head -n1)
if [ -z "$src" ]; then
  echo "ngtcp2: Debian's source package is not version $version" >&2
  exit 1
fi
for p in "${patches[@]}"; do
  patch -d "$src" -p1 --quiet <"$p"
done

echo "ngtcp2: building static libraries into $prefix"
# Installed beside the prefix and renamed over it, so a build that reads
# the prefix meanwhile never sees half of it.
staging="$prefix.staging.$$"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_INSTALL_LIBDIR=lib \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF \
  -DENABLE_WOLFSSL=OFF -DENABLE_JEMALLOC=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null
echo "$stamp_text" >"$staging/stamp"
rm -rf "$prefix"
mv "$staging" "$prefix"
