#!/usr/bin/env bash
# Debian packages of quelvarn5, quelvarn5-scan and gen_recording (/usr/bin)
# with their man pages (/usr/share/man/man1/) and the README and the manual
# (/usr/share/doc/quelvarn5/), made with CPack:
#
#   bash tools/ci/packages.sh amd64     build-deb-amd64/quelvarn5_1.1_amd64.deb
#   bash tools/ci/packages.sh arm64     build-deb-arm64/quelvarn5_1.1_arm64.deb
#   bash tools/ci/packages.sh check     the amd64 package, installed with apt-get,
#                                       scans the demo's recordings, and is removed
#   bash tools/ci/packages.sh           both packages
#
# The amd64 package's Depends come from dpkg-shlibdeps; the arm64 one's from
# the shlibs of Debian's arm64 libraries it was linked against
# (tools/ci/deb-depends.sh), unpacked as for tools/ci/arm.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
jobs=2
programs=(quelvarn5 quelvarn5-scan gen_recording)
[ $# -gt 0 ] || set -- amd64 arm64

export DEBIAN_FRONTEND=noninteractive
. "$root/tools/ci/need-packages.sh"
need() { need_packages "$@"; }
native=(cmake make g++ pkg-config dpkg-dev file libsndfile1-dev libsoxr-dev libpng-dev libhowardhinnant-date-dev
        tzdata libnova-dev libcpp-httplib-dev)

show() {
  local deb=$1
  echo "   $deb: $(du -k "$deb" | cut -f1) KiB"
  dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Architecture|Depends|Installed-Size):' | sed 's/^ /   /'
  dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ { print "   " $NF }'
}

make_amd64() {
  need "${native[@]}"
  local dir="$root/build-deb-amd64"
  echo "== amd64 package in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build "$dir" --target "${programs[@]}" man_pages -j"$jobs" >/dev/null
  rm -f "$dir"/quelvarn5_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  show "$dir"/quelvarn5_*_amd64.deb
}

make_arm64() {
  need "${native[@]}" g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  local dir="$root/build-deb-arm64"
  echo "== arm64 package in $dir"
  bash "$root/tools/ci/arm-sysroot.sh" "$dir"
  local proj="$dir/proj"
  cmake -S "$root" -B "$proj" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DQV_AARCH64_SYSROOT="$dir/sysroot" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build "$proj" --target "${programs[@]}" man_pages -j"$jobs" >/dev/null
  local depends
  depends=$(bash "$root/tools/ci/deb-depends.sh" "$dir/sysroot" aarch64-linux-gnu-objdump \
            "${programs[@]/#/$proj/}")
  rm -f "$proj"/quelvarn5_*.deb
  (cd "$proj" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_DEPENDS="$depends, tzdata" >/dev/null)
  cp "$proj"/quelvarn5_*_arm64.deb "$dir/"
  show "$dir"/quelvarn5_*_arm64.deb
}

check_amd64() {
  need sox libsox-fmt-all
  # Someone's own quelvarn5 stays as it is.
  if dpkg -s quelvarn5 >/dev/null 2>&1; then
    echo "a quelvarn5 package is installed already: not replacing it for the check" >&2
    exit 1
  fi
  make_amd64
  local deb
  deb=$(ls "$root"/build-deb-amd64/quelvarn5_*_amd64.deb)
  # Read from the package itself: an image may keep dpkg from unpacking
  # man pages and documentation.
  local contents
  contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
  for f in man/man1/quelvarn5.1 man/man1/quelvarn5-scan.1 doc/quelvarn5/docs/scanning.md; do
    grep -qx "./usr/share/$f" <<<"$contents" || { echo "the package has no /usr/share/$f" >&2; exit 1; }
  done
  echo "== installing $deb"
  apt-get install -y -qq "$deb" >/dev/null
  season=$(mktemp -d)
  trap 'apt-get remove -y -qq quelvarn5 >/dev/null 2>&1 || true; rm -rf "$season"' EXIT
  for p in "${programs[@]}"; do
    [ "$(command -v "$p")" = "/usr/bin/$p" ] || { echo "$p is not the installed one" >&2; exit 1; }
  done
  [ -f /usr/share/doc/quelvarn5/README.md ] || { echo "no README in /usr/share/doc/quelvarn5" >&2; exit 1; }

  echo "== the demo's season through the installed programs"
  # As tools/demo.sh makes it: three good recordings (nine calls) in three
  # formats and one the recorder never finished.
  cd "$season"
  mkdir -p recordings/site-north recordings/site-south
  gen_recording --duration 40 --seed 3 --noise white,0.01 --calls 4,9,5 recordings/site-north/20260601_213000.WAV >/dev/null
  gen_recording --duration 30 --rate 48000 --channels 2 --seed 4 --noise pink,0.01 \
    --calls 3,8,4,0.25 --call 26,0.3,4750,30 tmp48.wav >/dev/null
  sox tmp48.wav -b 24 recordings/site-south/SMU01234_20260601_194500Z.wav
  gen_recording --duration 30 --rate 44100 --seed 5 --noise pink,0.01 --calls 2,10,6 tmp44.wav >/dev/null
  sox tmp44.wav recordings/site-north/20260602_213000.flac
  head -c 30 tmp44.wav >recordings/site-south/SMU01234_20260602_194500Z.wav
  rm -f tmp*.wav
  local status=0
  quelvarn5-scan -q --timezone +02:00 recordings -o scan || status=$?
  local rows=$(($(wc -l <scan/detections.csv) - 1))
  echo "   exit status $status, $rows calls"
  if [ "$status" -ne 1 ] || [ "$rows" -ne 9 ] ||
     ! grep -q "^failed	recordings/site-south/SMU01234_20260602_194500Z.wav" scan/scan.log; then
    echo "the installed programs did not scan the demo's season as they should" >&2
    exit 1
  fi
  cd "$root"
  echo "== removing the package"
  apt-get remove -y -qq quelvarn5 >/dev/null
  if dpkg -s quelvarn5 >/dev/null 2>&1 || [ -e /usr/bin/quelvarn5 ]; then
    echo "the package did not go" >&2
    exit 1
  fi
  echo "   removed"
}

for what in "$@"; do
  case $what in
    amd64) make_amd64 ;;
    arm64) make_arm64 ;;
    check) check_amd64 ;;
    *) echo "usage: packages.sh [amd64|arm64|check]..." >&2; exit 2 ;;
  esac
done
