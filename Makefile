# Entry points for developers; README.md shows the two that matter.
.PHONY: example test wrappers bench

# Installs the package (with its R dependencies) and runs a real example.
example:
	bash tools/example.sh

# Runs every test: engine (plain and sanitized), R, and R CMD check.
test:
	bash tools/run-tests.sh

# Regenerates R/wrappers.R from the routine table.
wrappers:
	Rscript tools/generate-wrappers.R
