# Two commands on a fresh Debian machine: `make demo` (the bar against the local exchange simulator)
# and `make test`.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: test demo deps build package asan tsan bench fuzz tidy format format-check clean

test: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)
	ctest --preset $(PRESET)

# The bar with the exchange simulator it starts itself; a settings file and key entries of its own.
demo: build
	build/$(PRESET)/src/app/tradebar --demo

deps:
	bash scripts/install-deps.sh

# The Debian packages, in build/$(PRESET)/packages/: tradebar (the programs) and libkyr-dev (the libraries).
package: build
	cd build/$(PRESET) && cpack

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bash scripts/run-bench.sh build/bench

fuzz: deps
	bash scripts/run-fuzz.sh $(or $(FUZZ_SECONDS),60)

tidy: deps
	cmake --preset $(PRESET)
	bash scripts/run-clang-tidy.sh build/$(PRESET)

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

format-check:
	git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
