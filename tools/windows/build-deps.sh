#!/usr/bin/env bash
# Builds the Windows libraries the worker links statically (nghttp2 and
# libcurl with Schannel and zlib) from Debian's own source packages, with the
# MinGW-w64 cross compiler, into a cache outside the clone:
#   build-deps.sh PREFIX CURL_VERSION NGHTTP2_VERSION
# PREFIX/include and PREFIX/lib are ready once PREFIX/.done exists; a second
# run with the same PREFIX does nothing. The tests' fake servers need
# cpp-httplib whole (Debian's binary package ships it split into a header
# and a Linux library): its header-only form comes from the same source
# package into PREFIX/httplib.
set -euo pipefail
prefix=$1 curl_version=$2 nghttp2_version=$3
jobs=${JOBS:-2}
toolchain=$(cd "$(dirname "$0")/../../cmake" && pwd)/mingw-w64.cmake
if [ -f "$prefix/.done" ] && [ -f "$prefix/httplib/httplib.h" ]; then
  echo "Windows libraries: $prefix (cached)"
  exit 0
fi

sudo=$([ "$(id -u)" = 0 ] || echo sudo)
# apt-get source needs deb-src lines for the archive that the machine already
# uses; add them beside its own list when it has none.
if ! apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl'; then
  list=/etc/apt/sources.list.d/tessarock-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee $list >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | grep -v -e 'cloud.google' -e nodesource |
      sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/tessarock-deb-src.list >/dev/null
  fi
  $sudo apt-get update -q
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tessarock-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# root may fetch, but the sandbox user cannot write here: no sandbox needed.
fetch() { apt-get -q -o APT::Sandbox::User=root source "$@" >/dev/null; }

if [ ! -f "$prefix/httplib/httplib.h" ]; then
  fetch cpp-httplib
  mkdir -p "$prefix/httplib"
  cp "$work"/cpp-httplib-*/httplib.h "$prefix/httplib/httplib.h.new"
  mv "$prefix/httplib/httplib.h.new" "$prefix/httplib/httplib.h"
fi
[ -f "$prefix/.done" ] && { echo "Windows libraries: $prefix"; exit 0; }

# Built in place (curl's CMake files name nghttp2 by its full path); an
# interrupted build lacks .done and starts over.
stage="$prefix"
rm -rf "$stage/include" "$stage/lib" && mkdir -p "$stage"
fetch curl nghttp2
curl_src=$(echo "$work"/curl-"$curl_version")
nghttp2_src=$(echo "$work"/nghttp2-"$nghttp2_version")
[ -d "$curl_src" ] || { echo "Debian's curl source is not $curl_version:" "$work"/curl-*; exit 1; }
[ -d "$nghttp2_src" ] || { echo "Debian's nghttp2 source is not $nghttp2_version:" "$work"/nghttp2-*; exit 1; }

common=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" -DBUILD_SHARED_LIBS=OFF
        -DBUILD_TESTING=OFF)

cmake -S "$nghttp2_src" -B nghttp2-build "${common[@]}" -DENABLE_LIB_ONLY=ON \
  -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DWITH_JEMALLOC=OFF \
  `# with both clocks found, 1.52 calls a function it leaves out: take GetTickCount64` \
  -DHAVE_CLOCK_GETTIME=0
cmake --build nghttp2-build -j "$jobs"
cmake --install nghttp2-build

cmake -S "$curl_src" -B curl-build "${common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_ZLIB=ON -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include" \
  -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DENABLE_UNIX_SOCKETS=OFF
cmake --build curl-build -j "$jobs"
cmake --install curl-build

touch "$prefix/.done"
echo "Windows libraries: $prefix"
