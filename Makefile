# Front door. Each target installs what it needs and builds first.
.PHONY: demo test bench fuzz build package

demo:
	@bash scripts/demo.sh $(ARGS)

test:
	@bash scripts/test.sh

bench:
	@bash scripts/bench.sh

fuzz:
	@bash scripts/fuzz.sh

package:
	@bash scripts/package.sh

build:
	@bash scripts/install-deps.sh
	@cmake -S . -B build -G Ninja >/dev/null && cmake --build build
