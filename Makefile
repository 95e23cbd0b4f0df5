# Set-up, build, tests and demo in one place. Everything is built out of tree under
# $(BUILD) so that several builds can run side by side (BUILD=/tmp/mybuild).
BUILD   ?= .build
FILTER  ?=
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PKGDIR  := $(BUILD)/pkg
LIB     := $(BUILD)/lib
ABSLIB   = $(abspath $(LIB))
# Development builds take R's own flags (`R CMD config CXX17FLAGS`), as a user's install
# does, less the debug information and with warnings on (tools/Makevars.user). `check`
# takes R's flags as they are: R_MAKEVARS_USER=/dev/null stands for no user Makevars,
# whatever ~/.R/Makevars holds. `test-foreign` adds fused multiply-adds
# (tools/Makevars.fma).
MAKEVARS_USER ?= $(abspath tools/Makevars.user)
FOREIGN := $(BUILD)/foreign
# The project's own runs compare the reference draws bit for bit with the fixtures
# recorded here; `R CMD check` elsewhere does not set this (see helper-reference.R).
EXACT := TORVANE_EXACT_DRAWS=1

.PHONY: all deps install test test-foreign demo check bench clean

all: install

deps:
	@sh tools/install-deps.sh

# Copy the package with its timestamps preserved, so that only changed sources rebuild;
# sources removed from the tree are removed from the copy, with their objects.
install: deps
	@mkdir -p $(PKGDIR) $(LIB)
	@cd $(PKGDIR) && for f in $$(find src R man -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.R' -o -name '*.Rd' \) 2>/dev/null); do \
	  [ -e "$(CURDIR)/$$f" ] || rm -f "$$f" "$${f%.cpp}.o"; done
	@tar cf - DESCRIPTION NAMESPACE R man src | (cd $(PKGDIR) && tar xf -)
	@R_MAKEVARS_USER=$(MAKEVARS_USER) MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --no-multiarch --no-test-load -l $(LIB) $(PKGDIR) > $(BUILD)/install.log 2>&1 \
	  || (cat $(BUILD)/install.log; exit 1)
	@echo "torvane installed in $(LIB) (build log: $(BUILD)/install.log)"

test: install
	@R_MAKEVARS_USER=$(MAKEVARS_USER) TORVANE_LIB=$(ABSLIB) TORVANE_SRC=$(abspath $(PKGDIR)/src) TORVANE_HARNESS=$(abspath $(BUILD)/harness) \
	  TORVANE_JOBS=$(JOBS) $(EXACT) TORVANE_FILTER='$(FILTER)' Rscript tools/run-tests.R

# The whole suite as `R CMD check` runs it on a platform unlike this one: without
# TORVANE_EXACT_DRAWS (continuous outputs within the bound of helper-reference.R) or the
# internal harness, against an install built with R's own flags plus fused multiply-adds
# (tools/Makevars.fma, as arm64 and Apple's clang build; skipped where the CPU has none,
# which then takes the development install), and with OpenBLAS in place of R's BLAS
# and LAPACK for this run only (tools/openblas.sh unpacks it under $(FOREIGN); it is not
# installed). tools/run-tests.R stops unless R really loaded it.
test-foreign:
	@if grep -qw fma /proc/cpuinfo 2>/dev/null; then \
	  $(MAKE) --no-print-directory install BUILD=$(FOREIGN) MAKEVARS_USER=$(abspath tools/Makevars.fma) || exit 1; \
	  lib=$(abspath $(FOREIGN)/lib); \
	else \
	  echo "No fused multiply-add on this CPU (no fma in /proc/cpuinfo): skipping that part, R's own flags only"; \
	  $(MAKE) --no-print-directory install || exit 1; \
	  lib=$(ABSLIB); \
	fi; \
	blas=$$(sh tools/openblas.sh $(abspath $(FOREIGN)/openblas)) || exit 1; \
	ldpath=$$(env -u LD_LIBRARY_PATH Rscript -e 'cat(Sys.getenv("LD_LIBRARY_PATH"))'); \
	env -u TORVANE_EXACT_DRAWS -u TORVANE_SRC -u TORVANE_HARNESS R_LD_LIBRARY_PATH="$$blas:$$ldpath" \
	  TORVANE_LIB=$$lib TORVANE_BLAS="$$blas" TORVANE_FILTER='$(FILTER)' Rscript tools/run-tests.R

demo: install
	@R_LIBS=$(ABSLIB) Rscript tools/demo.R

bench: install
	@sh tools/install-deps.sh --bench
	@for f in bench/*.R; do R_LIBS=$(ABSLIB) Rscript $$f || exit 1; done

# As a user's machine checks the package: R's own flags. Fails on an ERROR or a WARNING.
# `R CMD build` knits the vignette (knitr, rmarkdown and pandoc, which install-deps.sh
# --docs adds), for which it installs the package once more into a library of its own.
check:
	@sh tools/install-deps.sh --docs
	@rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	@cd $(BUILD)/check && export R_MAKEVARS_USER=/dev/null MAKEFLAGS=-j$(JOBS) && \
	  { R CMD build $(CURDIR) > build.log 2>&1 || { cat build.log; exit 1; }; } && \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual torvane_*.tar.gz && \
	  ! grep -q '^Status:.*WARNING' torvane.Rcheck/00check.log

clean:
	rm -rf $(BUILD)
