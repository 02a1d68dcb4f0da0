# Two entry points that do all set-up on a fresh machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PKGS := cmake ninja-build g++ g++-multilib libgtest-dev libgmock-dev libjson-c-dev
WERROR := -Wall -Wextra -Werror
SAN := -fsanitize=address,undefined -fno-sanitize-recover=all

.PHONY: deps build build-san test demo bench tsan clean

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

# Optimised a little, as the sanitizers are meant to run: at -O0 the suite
# takes several times as long. At -O1 the instrumented code raises false
# warnings of its own (in the standard library's regex, and on name
# buffers); `make build` keeps them errors for the code itself.
SAN_NOWARN := -Wno-maybe-uninitialized -Wno-format-truncation

build-san: deps
	cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug $(LAUNCHER) \
	  -DCMAKE_CXX_FLAGS="$(WERROR) $(SAN) -O1 $(SAN_NOWARN) -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN)"
	cmake --build build-san -j $(JOBS)

# The memory ctest may hand out at once, in GiB: three quarters of the
# machine's, as slots of the programs' "mem" resource.
MEM_SLOTS ?= $(shell awk '/MemTotal/ {n = int($$2 * 3 / 4 / 1048576); print (n < 4 ? 4 : n)}' /proc/meminfo)
MEM_SPEC = {"version":{"major":1,"minor":0},"local":[{"mem":[{"id":"0","slots":$(MEM_SLOTS)}]}]}

test: build build-san
	echo '$(MEM_SPEC)' > build/mem.json
	echo '$(MEM_SPEC)' > build-san/mem.json
	cd build && ctest --output-on-failure -j $(JOBS) --resource-spec-file mem.json
	cd build-san && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --resource-spec-file mem.json

demo: build
	bash platform/host/demo.sh build

# Not a test: a few seconds by default; BENCH_ARGS="--seconds 10" for longer.
BENCH_ARGS ?=
bench: build
	build/bin/ndm_bench $(BENCH_ARGS)
	build/bin/disk_io $(BENCH_ARGS)
	build/bin/hal_pool_bench $(BENCH_ARGS)
	build/bin/sch3_bench $(BENCH_ARGS)
	build/bin/sb_engine_bench $(BENCH_ARGS)
	build/bin/nio3_bench $(BENCH_ARGS)
	build/bin/exec_read_bench $(BENCH_ARGS)
	bash bench/mount_bench.sh build
	build/bin/gc_wa $(BENCH_ARGS)

# Not part of `make test`: the card model's, the in-process lower stack,
# completion and word-line tests and the kernel services' own, under
# ThreadSanitizer in build-tsan/.
# Death tests fork a threaded process, which the race detector does not follow.
# Warnings fail `make build`; here the instrumented code warns of its own.
TSAN := -fsanitize=thread
TSAN_TESTS := platform_sched_test platform_scsi_test platform_scsi_io_test ndm_flow_test ndm_wflow_test ndm_wpower_test \
  ndm_comp_pass_test ndm_comp_resp_test ndm_comp_tag_test ndm_compq_test \
  ndm_wlc_cache_test ndm_wlc_ctx_test ndm_wlc_dp_test ndm_wlc_fixup_test ndm_wlc_noissue_test ndm_wlc_stab_test \
  hw_test hw_exec_test ndm_statcount_test ndm_dcq_test ndm_err_test ndm_consol_test ndm_dwc_test
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
	  -DCMAKE_CXX_FLAGS="$(TSAN)" -DCMAKE_EXE_LINKER_FLAGS="$(TSAN)" -DCMAKE_SHARED_LINKER_FLAGS="$(TSAN)"
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@failed=""; for t in $(TSAN_TESTS); do \
	  echo "== $$t"; \
	  TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 $$TSAN_OPTIONS" \
	    build-tsan/bin/$$t --gtest_filter='-*DeathTest*' --gtest_brief=1 || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "tsan: failed:$$failed"; exit 1; fi; echo "tsan: no race reported"

clean:
	rm -rf build build-san build-tsan
