# Set-up, build, tests and demo in one place. Everything is built out of tree under
# $(BUILD) so that several builds can run side by side (BUILD=/tmp/mybuild).
BUILD   ?= .build
FILTER  ?=
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PKGDIR  := $(BUILD)/pkg
LIB     := $(BUILD)/lib
ABSLIB   = $(abspath $(LIB))
export R_MAKEVARS_USER := $(abspath tools/Makevars.user)

.PHONY: all deps install test demo check bench clean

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
	@MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --no-multiarch --no-test-load -l $(LIB) $(PKGDIR) > $(BUILD)/install.log 2>&1 \
	  || (cat $(BUILD)/install.log; exit 1)
	@echo "torvane installed in $(LIB) (build log: $(BUILD)/install.log)"

test: install
	@TORVANE_LIB=$(ABSLIB) TORVANE_SRC=$(abspath $(PKGDIR)/src) TORVANE_HARNESS=$(abspath $(BUILD)/harness) \
	  TORVANE_FILTER='$(FILTER)' Rscript tools/run-tests.R

demo: install
	@R_LIBS=$(ABSLIB) Rscript tools/demo.R

bench: install
	@sh tools/install-deps.sh --bench
	@for f in bench/*.R; do R_LIBS=$(ABSLIB) Rscript $$f || exit 1; done

check: deps
	@rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	@cd $(BUILD)/check && R CMD build --no-build-vignettes $(CURDIR) >/dev/null && \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual torvane_*.tar.gz

clean:
	rm -rf $(BUILD)
