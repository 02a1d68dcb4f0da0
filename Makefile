# Two entry points that do all set-up on a fresh machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PKGS := cmake ninja-build g++ g++-multilib libgtest-dev libgmock-dev libjson-c-dev
WERROR := -Wall -Wextra -Werror
SAN := -fsanitize=address,undefined -fno-sanitize-recover=all

.PHONY: deps build build-san test demo bench clean

deps:
	@missing=""; for p in $(PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if ! dpkg-query -W -f='$${Status}' ccache 2>/dev/null | grep -q "install ok installed"; then optional=ccache; fi; \
	if [ -n "$$missing" ]; then \
	  SUDO=; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  echo "installing:$$missing $$optional"; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing $$optional </dev/null; \
	fi

LAUNCHER = $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) -DCMAKE_CXX_FLAGS="$(WERROR)"
	cmake --build build -j $(JOBS)

build-san: deps
	cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug $(LAUNCHER) \
	  -DCMAKE_CXX_FLAGS="$(WERROR) $(SAN) -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN)"
	cmake --build build-san -j $(JOBS)

test: build build-san
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

demo: build
	bash platform/host/demo.sh build

# Not a test: a few seconds by default; BENCH_ARGS="--seconds 10" for longer.
BENCH_ARGS ?=
bench: build
	build/bin/ndm_bench $(BENCH_ARGS)
	build/bin/hal_pool_bench $(BENCH_ARGS)
	build/bin/sch3_bench $(BENCH_ARGS)

clean:
	rm -rf build build-san
