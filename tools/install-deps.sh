#!/bin/sh
# Installs the Debian packages the build and the tests need, only when missing.
# Idempotent and silent when everything is already there.
set -e
PKGS="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-future r-cran-future.apply r-cran-posterior r-cran-progressr"
# Benchmarks compare against peers: bayesm from Debian, and BNPmix and mcclust, which
# build from the CRAN mirror R is configured with (getOption("repos")), BNPmix once its
# plotting dependencies are there (both are optional: the benchmarks skip them with a
# message when they cannot be installed, and where no mirror is set).
[ "$1" = "--bench" ] && PKGS="$PKGS r-cran-bayesm r-cran-coda r-cran-ggplot2 r-cran-gridextra r-cran-ggpubr"
# Building the package (`R CMD build`, `make check`) knits the vignette.
[ "$1" = "--docs" ] && PKGS="$PKGS r-cran-knitr r-cran-rmarkdown pandoc"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
bench_peers() {
  [ "$1" = "--bench" ] || return 0
  Rscript -e 'repos <- getOption("repos"); repos <- repos[!is.na(repos) & !repos %in% c("", "@CRAN@")]
    for (p in c("BNPmix", "mcclust"))
      if (length(repos) > 0 && !requireNamespace(p, quietly = TRUE)) try(install.packages(p, repos = repos, quiet = TRUE))' >/dev/null 2>&1 || true
}
if [ -z "$missing" ]; then bench_peers "$1"; exit 0; fi
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
bench_peers "$1"
