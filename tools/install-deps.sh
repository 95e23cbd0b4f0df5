#!/bin/sh
# Installs the Debian packages the build and the tests need, only when missing.
# Idempotent and silent when everything is already there.
set -e
PKGS="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat"
[ "$1" = "--bench" ] && PKGS="$PKGS r-cran-bayesm r-cran-coda"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
