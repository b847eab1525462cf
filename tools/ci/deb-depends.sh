#!/usr/bin/env bash
# Prints the Depends of a package holding cross-built programs: for every
# library the programs name (NEEDED), the dependency that the library's own
# package gives in its shlibs file, as unpacked by tools/ci/arm-sysroot.sh.
# dpkg-shlibdeps does the same for a native build from dpkg's database,
# which knows nothing of the arm64 libraries; shlibs give the package's
# declared minimum rather than the one each used symbol needs.
#
#   bash tools/ci/deb-depends.sh SYSROOT OBJDUMP PROGRAM...
#
# Fails when a library is found in no shlibs file: a package missing a
# dependency would install and then not start.
set -euo pipefail

sysroot=$1
objdump=$2
shift 2

needed=$("$objdump" -p "$@" | awk '$1 == "NEEDED" { print $2 }' | sort -u)
deps=()
for soname in $needed; do
  # libfoo.so.1 -> "libfoo 1"; libfoo-0.16.so.0 -> "libfoo-0.16 0"
  if [[ $soname =~ ^(.+)\.so\.([0-9.]+)$ ]]; then
    name=${BASH_REMATCH[1]} version=${BASH_REMATCH[2]}
  elif [[ $soname =~ ^(.+)-([0-9.]+)\.so$ ]]; then
    name=${BASH_REMATCH[1]} version=${BASH_REMATCH[2]}
  else
    echo "deb-depends: cannot read the library name $soname" >&2
    exit 1
  fi
  dep=$(cat "$sysroot"/.control/*/shlibs 2>/dev/null |
        awk -v n="$name" -v v="$version" '$1 !~ /:$/ && $1 == n && $2 == v { $1 = ""; $2 = ""; sub(/^ +/, ""); print; exit }')
  if [ -z "$dep" ]; then
    echo "deb-depends: no package in $sysroot gives $soname" >&2
    exit 1
  fi
  deps+=("$dep")
done
printf '%s\n' "${deps[@]}" | sort -u | paste -sd, | sed 's/,/, /g'
