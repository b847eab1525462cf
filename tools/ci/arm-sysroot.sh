#!/usr/bin/env bash
# Makes a folder of Debian's arm64 libraries for the aarch64 cross build and
# for qemu-user: the scanner's -dev packages, GoogleTest and everything they
# need at run time, downloaded with an apt of its own (arm64 package lists
# kept under DIR/apt) and unpacked with dpkg-deb -x. Nothing is installed on
# the build machine: installing arm64 packages through dpkg's multiarch would
# move the machine's own libc to the archive's newest.
#
#   bash tools/ci/arm-sysroot.sh DIR        (the libraries go to DIR/sysroot)
#
# A second run with the same packages does nothing: the folder is keyed by
# the package names and the versions of the same packages on this machine
# (when those change, the archive has moved on), so it needs no network.
set -euo pipefail

dir=$(mkdir -p "$1" && cd "$1" && pwd)
sysroot="$dir/sysroot"
aptdir="$dir/apt"

# What the build links against; everything they depend on comes along.
want=(libsndfile1-dev libsoxr-dev libpng-dev libhowardhinnant-date-dev libnova-dev libcpp-httplib-dev libgtest-dev)
# Left out of the folder: the C library's headers and tools (the cross
# compiler brings its own, and two sets would meet in one search path),
# sources, and the zone database (the programs read the machine's, as the
# x86-64 build does, so both use the same zone rules).
skip='^(libc6-dev|libc-dev-bin|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|debconf|googletest|tzdata)$'

key=$(printf '%s\n' "format 1" "skip $skip" "${want[@]}"
      dpkg-query -W -f='${Package}=${Version}\n' "${want[@]}" 2>/dev/null || true)
if [ -f "$sysroot/.key" ] && [ "$(cat "$sysroot/.key")" = "$key" ]; then
  echo "== arm64 libraries: up to date in $sysroot"
  exit 0
fi

echo "== arm64 libraries: downloading into $aptdir"
rm -rf "$sysroot" "$aptdir"
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/sources.list.d"
: >"$aptdir/status"
# Debian's archive only, as this machine names it.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q 'debian' "$f" && cp "$f" "$aptdir/sources.list.d/"
done
apt_opts=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64
          -o Dir::State::Lists="$aptdir/lists" -o Dir::State::status="$aptdir/status"
          -o Dir::Cache="$aptdir/cache" -o Dir::Cache::Archives="$aptdir/archives"
          -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources.list.d"
          -o Debug::NoLocking=1)
apt-get "${apt_opts[@]}" update -qq
apt-get "${apt_opts[@]}" install -y -qq --download-only --no-install-recommends "${want[@]}" >/dev/null

echo "== arm64 libraries: unpacking into $sysroot"
mkdir -p "$sysroot/.control"
for deb in "$aptdir"/archives/*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  [[ $pkg =~ $skip ]] && continue
  dpkg-deb -x "$deb" "$sysroot"
  # shlibs say which package and version a library's users depend on
  # (tools/ci/deb-depends.sh).
  dpkg-deb -e "$deb" "$sysroot/.control/$pkg"
  echo "$pkg $(dpkg-deb -f "$deb" Version)" >>"$sysroot/.packages"
done
rm -rf "$aptdir/archives"
echo "$key" >"$sysroot/.key"
echo "   $(wc -l <"$sysroot/.packages") packages, $(du -sh "$sysroot" | cut -f1)"
