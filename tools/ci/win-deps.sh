#!/usr/bin/env bash
# The scanner's libraries for 64-bit Windows: built as static libraries from
# Debian's own source packages with Debian's MinGW-w64 (posix threads, the
# compilers of cmake/mingw-w64-x86_64.cmake) and installed into OUT/prefix:
#
#   bash tools/ci/win-deps.sh OUT
#
#   OUT/prefix/include, lib/*.a      libsndfile (FLAC, Ogg, Vorbis, Opus,
#                                    mpg123, lame), libsoxr, libpng, libnova,
#                                    date-tz, httplib.h (whole, header only)
#   OUT/prefix/lib/pkgconfig/*.pc    PKG_CONFIG_LIBDIR=that, then
#                                    pkg-config --static sndfile soxr libpng cpp-httplib
#   OUT/prefix/CMake/                date's package config (date::date-tz)
#   OUT/prefix/share/tzdata/         text zone database + windowsZones.xml,
#                                    for date::set_install() at run time
#   OUT/prefix/share/licenses/P/copyright   each source package's terms
#
# OUT/prefix/.versions holds the source packages' versions, the toolchain's
# and this script's checksum; when they are what this machine has, nothing is
# built again. Either way, tools/ci/win-deps-check.cpp is built against the
# prefix and run under wine at the end; the script fails when it fails or
# when the program needs a DLL that Windows does not have.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out=$(mkdir -p "$1" && cd "$1" && pwd)
prefix="$out/prefix"
jobs=2
host=x86_64-w64-mingw32

export DEBIAN_FRONTEND=noninteractive
. "$root/tools/ci/need-packages.sh"
toolchain_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                mingw-w64-x86-64-dev libz-mingw-w64-dev)
need_packages "${toolchain_pkgs[@]}" dpkg-dev cmake ninja-build make autoconf automake libtool \
  pkg-config wine64 sox flac lame

# Debian's source packages; every library linked into the scanner, plus the
# zone database.
sources=(libogg libvorbis flac opus mpg123 lame libsndfile libsoxr libpng1.6 libnova
         howardhinnant-date cpp-httplib tzdata)

# deb-src beside each deb822 entry of Debian's archive, once.
if ! grep -rqs '^\s*\(Types:.*deb-src\|deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q 'debian' "$f" || continue
    sed 's/^Types: deb$/Types: deb-src/' "$f" >"${f%.sources}-src.sources"
  done
  apt-get update -qq
elif [ -z "$(apt-cache showsrc libsndfile 2>/dev/null)" ]; then
  apt-get update -qq
fi

# All versions the archive lists for a source package, newest first.
src_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u | sort -rV
}

key=$(
  echo "format 1 $(sha256sum "$0" | cut -c1-16)"
  for s in "${sources[@]}"; do echo "$s $(src_versions "$s" | tr '\n' ' ')"; done
  dpkg-query -W -f='${Package} ${Version}\n' "${toolchain_pkgs[@]}"
  apt-cache policy unicode-cldr-core | sed -n 's/^ *Candidate: /unicode-cldr-core /p'
)
[ -n "$(src_versions libsndfile)" ] || { echo "no deb-src entries for Debian's archive" >&2; exit 1; }

cc=$host-gcc-posix cxx=$host-g++-posix
if [ -f "$prefix/.versions" ] && [ "$(cat "$prefix/.versions")" = "$key" ]; then
  echo "== Windows libraries: reused $prefix (same source and toolchain versions)"
else
  start=$SECONDS
  rm -rf "$prefix" "$out/src" "$out/build"
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/share/licenses" "$out/src" "$out/build"
  used="$prefix/share/licenses/VERSIONS"

  # apt-get source, newest version first. Mirrors sometimes list a version
  # whose files are gone (404): then the next one. An upstream signature
  # (.asc) missing on its own is left out of the .dsc; the .dsc was checked
  # by apt against the signed index and still checks the remaining files.
  fetch() {
    local s=$1 v dsc
    for v in $(src_versions "$s"); do
      (cd "$out/src" && apt-get source -qq --download-only "$s=$v" >/dev/null 2>&1) || true
      dsc=$(ls "$out/src/${s}_${v#*:}.dsc" 2>/dev/null) || continue
      local missing=() f
      for f in $(awk '/^Files:/{on=1;next} /^[^ ]/{on=0} on{print $3}' "$dsc"); do
        [ -f "$out/src/$f" ] || missing+=("$f")
      done
      if [ ${#missing[@]} -gt 0 ]; then
        printf '%s\n' "${missing[@]}" | grep -qv '\.asc$' && continue
        echo "   $s $v: ${missing[*]} missing from the mirror, left out"
        local m; for m in "${missing[@]}"; do sed -i "/ ${m//./\\.}\$/d" "$dsc"; done
      fi
      (cd "$out/src" && dpkg-source -q --no-check -x "$dsc" "$s" >/dev/null 2>&1) || continue
      echo "$s $v" >>"$used"
      [ -f "$out/src/$s/debian/copyright" ] && mkdir -p "$prefix/share/licenses/$s" &&
        cp "$out/src/$s/debian/copyright" "$prefix/share/licenses/$s/copyright"
      return 0
    done
    echo "no version of source package $s could be fetched" >&2
    return 1
  }
  echo "== Windows libraries: fetching Debian's sources into $out/src"
  # The newest of each in one go (apt downloads in parallel); fetch then
  # finds them there, and goes back only for what is missing.
  (cd "$out/src" && apt-get source -qq --download-only "${sources[@]}" >/dev/null 2>&1) || true
  for s in "${sources[@]}"; do fetch "$s"; done

  # The project's toolchain, without wine as emulator (no try_run is
  # needed) and with the prefix as a second root for find_package.
  tc="$out/build/toolchain.cmake"
  cat >"$tc" <<EOF
include("$root/cmake/mingw-w64-x86_64.cmake")
unset(CMAKE_CROSSCOMPILING_EMULATOR)
list(APPEND CMAKE_FIND_ROOT_PATH "$prefix")
EOF
  # Debian's -O2; the project's rule of no contraction holds here too.
  flags="-O2 -ffp-contract=off"
  cmake_lib() {  # cmake_lib SOURCE_DIR NAME ARGS...
    local src=$1 name=$2 t=$SECONDS; shift 2
    cmake -S "$src" -B "$out/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$flags -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELEASE="$flags -DNDEBUG" -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF \
      -DBUILD_TESTING=OFF -Wno-dev "$@" >"$out/build/$name.log" 2>&1 ||
      { tail -30 "$out/build/$name.log"; return 1; }
    cmake --build "$out/build/$name" -j$jobs >>"$out/build/$name.log" 2>&1 &&
      cmake --install "$out/build/$name" >>"$out/build/$name.log" 2>&1 ||
      { tail -30 "$out/build/$name.log"; return 1; }
    echo "-- $name: $((SECONDS - t)) s"
  }
  auto_lib() {  # auto_lib SOURCE_DIR NAME CONFIGURE_ARGS...
    local src=$1 name=$2 t=$SECONDS; shift 2
    mkdir -p "$out/build/$name"
    (cd "$out/build/$name" &&
      "$src/configure" --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
        --enable-static --disable-shared CC=$cc CXX=$cxx AR=$host-gcc-ar-posix \
        RANLIB=$host-gcc-ranlib-posix CFLAGS="$flags -mfpmath=sse -msse2" \
        PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" "$@" &&
      eval "${build_cmd:-make -j$jobs && make install}") >"$out/build/$name.log" 2>&1 ||
      { tail -30 "$out/build/$name.log"; return 1; }
    echo "-- $name: $((SECONDS - t)) s"
  }
  s="$out/src"
  nova_fix() {  # nova_fix FILE SED_SUBSTITUTION: fails when it changes nothing
    local before; before=$(sha256sum <"$1")
    sed -i "$2" "$1"
    [ "$(sha256sum <"$1")" != "$before" ] || { echo "libnova: $2 found nothing in $1" >&2; return 1; }
  }
  echo "== Windows libraries: building into $prefix"
  # zlib is Debian's MinGW build (libz-mingw-w64-dev), in the compiler's
  # own search path; a .pc beside ours for libpng's Requires, without its
  # -I of the compiler's own include folder (which would come before the
  # C++ library's headers).
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
Name: zlib
Description: zlib compression library (Debian's libz-mingw-w64-dev)
Version: $(sed -n 's/^Version: //p' /usr/$host/lib/pkgconfig/zlib.pc)
Libs: -lz
Cflags:
EOF
  mkdir -p "$prefix/share/licenses/zlib"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/share/licenses/zlib/copyright"
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) (libz-mingw-w64-dev)" >>"$used"

  # Two lanes at once, so that one's configure (a single process) and the
  # other's compiling share the two cores; libsndfile needs both.
  codecs() {
    cmake_lib "$s/libogg" ogg -DINSTALL_DOCS=OFF
    cmake_lib "$s/libvorbis" vorbis
    # Stack protection as Debian builds it; on MinGW it needs libssp, so the
    # .pc files say -lssp, and FLAC's headers need FLAC__NO_DLL for a static
    # library.
    cmake_lib "$s/flac" flac -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
      -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON
    sed -i -e 's/^Cflags: .*/& -DFLAC__NO_DLL/' -e 's/^Libs.private: .*/& -lssp/' \
      "$prefix/lib/pkgconfig/flac.pc"
    # The release's CMake files are incomplete; its configure is whole.
    auto_lib "$s/opus" opus --enable-custom-modes --disable-doc --disable-extra-programs
    sed -i 's/^Libs.private:.*/& -lssp/' "$prefix/lib/pkgconfig/opus.pc"
  }
  others() {
    # libmpg123 alone: its programs and the output and synthesis libraries
    # would take three times as long.
    build_cmd='make -j$jobs src/libmpg123/libmpg123.la &&
      install -m644 src/libmpg123/.libs/libmpg123.a "$prefix/lib/" &&
      install -m644 src/libmpg123/mpg123.h "$s/mpg123/src/libmpg123/fmt123.h" "$prefix/include/" &&
      install -m644 libmpg123.pc "$prefix/lib/pkgconfig/"' \
      auto_lib "$s/mpg123" mpg123 --disable-modules --with-audio=dummy --with-default-audio=dummy \
      --disable-network
    auto_lib "$s/lame" lame --disable-frontend --disable-decoder --disable-rpath
    # OpenMP only splits channels between threads; without it the Windows
    # program needs no libgomp and computes the same samples.
    cmake_lib "$s/libsoxr" soxr -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
      -DWITH_LSR_BINDINGS=OFF
    cmake_lib "$s/libpng1.6" png -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
      -DPNG_EXECUTABLES=OFF
    # libnova's Windows branches date from 32-bit MinGW: a 32-bit time_t
    # (an #error on Win64), gmtime() given a long where time_t is 64 bits,
    # and a gmtime_r stand-in that copies a pointer's size of struct tm.
    nova_fix "$s/libnova/src/julian_day.c" 's|^#define _USE_32BIT_TIME_T$|/* time_t is 64 bits on Win64 */|'
    nova_fix "$s/libnova/src/julian_day.c" \
      's|^\tgmt = gmtime(&tv.tv_sec);|\t{ time_t sec = tv.tv_sec; gmt = gmtime(\&sec); }|'
    nova_fix "$s/libnova/src/utility.c" 's|memcpy(gmt, local_gmt, sizeof (gmt));|memcpy(gmt, local_gmt, sizeof (*gmt));|'
    (cd "$s/libnova" && autoreconf -fi) >"$out/build/nova-autoreconf.log" 2>&1 ||
      { tail -30 "$out/build/nova-autoreconf.log"; return 1; }
    # The library and its headers only (its tests and examples are the rest).
    build_cmd='make -j$jobs -C src && make -C src install' auto_lib "$s/libnova" nova
    # MANUAL_TZ_DB: no download code (HAS_REMOTE_API=0), the program names
    # the folder with set_install(); INSTALL=. keeps the default folder out
    # of the user's Downloads (which would import shell32 and ole32). C
    # locale as Debian's Linux build.
    cmake_lib "$s/howardhinnant-date" date -DBUILD_TZ_LIB=ON -DUSE_SYSTEM_TZ_DB=OFF \
      -DMANUAL_TZ_DB=ON -DCOMPILE_WITH_C_LOCALE=ON -DENABLE_DATE_TESTING=OFF \
      -DCMAKE_CXX_FLAGS="-DINSTALL=."
  }
  (set -e; codecs) & lane1=$!
  (set -e; others) & lane2=$!
  ok=1
  wait $lane1 || ok=0
  wait $lane2 || ok=0
  [ $ok = 1 ] || { echo "a library did not build (logs in $out/build)" >&2; exit 1; }
  # Its FindFLAC takes no flags from flac.pc: FLAC__NO_DLL given here.
  cmake_lib "$s/libsndfile" sndfile -DCMAKE_C_FLAGS=-DFLAC__NO_DLL -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DENABLE_CPACK=OFF -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON -DINSTALL_MANPAGES=OFF
  echo "-- httplib"
  cp "$s/cpp-httplib/httplib.h" "$prefix/include/"

  echo "== Windows libraries: pkg-config files for soxr, libnova and cpp-httplib"
  ver() { sed -n "s/^$1 \([^-+]*\).*/\1/p" "$used"; }
  # NAME DESCRIPTION SOURCE-PACKAGE LIBS
  pc() {
    printf '%s\n' "prefix=$prefix" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' "Name: $1" \
      "Description: $2" "Version: $(ver "$3")" "Libs: $4" 'Cflags: -I${includedir}' >"$prefix/lib/pkgconfig/$1.pc"
  }
  pc soxr "High quality, one-dimensional sample-rate conversion library" libsoxr '-L${libdir} -lsoxr'
  pc libnova "Celestial mechanics, astrometry and astrodynamics library" libnova '-L${libdir} -lnova'
  pc cpp-httplib "A C++ HTTP/HTTPS server and client library (header only)" cpp-httplib -lws2_32

  echo "== Windows libraries: zone database"
  tz="$prefix/share/tzdata"
  mkdir -p "$tz"
  # What date's reader opens (src/tz.cpp init_tzdb; absent ones it skips),
  # the version, and on Windows windowsZones.xml, without which it throws.
  for f in africa antarctica asia australasia backward etcetera europe pacificnew northamerica \
           southamerica systemv leapseconds version; do
    # Indented comment lines are dropped: the reader takes only a '#' in
    # the first column for a comment and prints every other line it does
    # not know to stderr.
    [ -f "$s/tzdata/$f" ] && sed -E '/^[[:space:]]+#/d' "$s/tzdata/$f" >"$tz/$f"
  done
  mkdir -p "$prefix/share/licenses/tzdata" "$prefix/share/licenses/unicode-cldr-core"
  cp "$s/tzdata/debian/copyright" "$prefix/share/licenses/tzdata/copyright"
  (cd "$out/build" && apt-get download -qq unicode-cldr-core >/dev/null)
  deb=$(ls "$out/build"/unicode-cldr-core_*.deb)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$out/build" --wildcards '*/windowsZones.xml' \
    ./usr/share/doc/unicode-cldr-core/copyright
  cp "$(find "$out/build/usr" -name windowsZones.xml | head -1)" "$tz/windowsZones.xml"
  cp "$out/build/usr/share/doc/unicode-cldr-core/copyright" \
    "$prefix/share/licenses/unicode-cldr-core/copyright"
  echo "unicode-cldr-core $(dpkg-deb -f "$deb" Version)" >>"$used"

  # Only the static libraries: nothing in the prefix may pull in a DLL.
  find "$prefix" \( -name '*.dll' -o -name '*.dll.a' -o -name '*.la' \) -delete
  rm -rf "$prefix/share/man" "$prefix/share/doc" "$prefix/share/aclocal" "$prefix/bin"
  echo "$key" >"$prefix/.versions"
  echo "== Windows libraries: built in $((SECONDS - start)) s"
fi

echo "== Windows libraries: check program under wine"
chk="$out/check"
rm -rf "$chk/files" && mkdir -p "$chk/files"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -static -o "$chk/win-deps-check.exe" \
  "$root/tools/ci/win-deps-check.cpp" -I"$prefix/include" -DONLY_C_LOCALE=1 -DUSE_OS_TZDB=0 \
  $(pkg-config --static --cflags --libs sndfile soxr libpng libnova cpp-httplib) -L"$prefix/lib" -ldate-tz
imports=$($host-objdump -p "$chk/win-deps-check.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "   imports: $(echo $imports)"
# shlwapi: libmpg123's Windows path helpers (PathCombineW and friends),
# a part of every Windows since 2000.
if echo "$imports" | grep -Eqv '^(kernel32|msvcrt|advapi32|user32|shlwapi|ws2_32|bcrypt|crypt32|api-ms-win-.*)\.dll$'; then
  echo "win-deps-check.exe needs a DLL that Windows does not have" >&2
  exit 1
fi

# Recordings made by the Linux tools under a name that is not ASCII; the
# program also writes and reads back each format with libsndfile itself.
name='Grüße-ø'
sox -n -r 48000 -c 1 -b 16 "$chk/files/$name.wav" synth 1 sine 440 vol 0.5
sox "$chk/files/$name.wav" "$chk/files/$name.ogg"
flac -s -f -o "$chk/files/$name.flac" "$chk/files/$name.wav"
lame --quiet "$chk/files/$name.wav" "$chk/files/$name.mp3"

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all DISPLAY=
wine=/usr/lib/wine/wine64
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i >/dev/null 2>&1 || true
# Folders by relative names: the working folder is on wine's drive Z:.
# Nothing on stderr either: the zone reader speaks there of lines it skipped.
(cd "$out" && "$wine" "$chk/win-deps-check.exe" check/files prefix/share/tzdata </dev/null 2>"$chk/stderr")
if [ -s "$chk/stderr" ]; then
  echo "win-deps-check.exe wrote to stderr:" >&2
  head -20 "$chk/stderr" >&2
  exit 1
fi
# What the program wrote through sf_wchar_open carries the UTF-8 name here.
for e in wav flac ogg opus mp3; do
  [ -s "$chk/files/$name-rt.$e" ] || { echo "no $name-rt.$e under its UTF-8 name" >&2; exit 1; }
done
echo "== Windows libraries: check passed"
