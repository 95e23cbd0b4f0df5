#!/bin/sh
# Unpacks Debian's OpenBLAS under DIR (fetched once) and prints the folder that holds
# its libblas.so.3 and liblapack.so.3: put first in R_LD_LIBRARY_PATH, they take the
# place of R's BLAS and LAPACK for that R process only. Nothing is installed: an
# apt-get install of a BLAS would switch every R on the machine to it, through Debian's
# alternatives. A download that fails fails the caller; nothing is skipped silently.
set -e
dir=$1
pkg=libopenblas0-pthread
[ -n "$dir" ] || { echo "usage: $0 DIR" >&2; exit 2; }
find_blas() { find "$dir/root" -path '*openblas-pthread/libblas.so.3' 2>/dev/null | head -n 1; }
if [ -z "$(find_blas)" ]; then
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get download -q "$pkg") > "$dir/download.log" 2>&1; then
    # stale or missing package lists: refresh them once, as tools/install-deps.sh does
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq > /dev/null 2>&1 || true
    if ! (cd "$dir" && apt-get download -q "$pkg") > "$dir/download.log" 2>&1; then
      echo "Could not download $pkg from the Debian archive:" >&2
      cat "$dir/download.log" >&2
      exit 1
    fi
  fi
  dpkg -x "$dir"/"$pkg"_*.deb "$dir/root"
fi
blas=$(find_blas)
if [ -z "$blas" ] || [ ! -e "$(dirname "$blas")/liblapack.so.3" ]; then
  echo "$pkg unpacked under $dir/root holds no openblas-pthread/libblas.so.3 and liblapack.so.3" >&2
  exit 1
fi
dirname "$blas"
