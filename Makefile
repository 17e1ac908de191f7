# SPDX-License-Identifier: MIT
# Thin wrappers around the CMake presets. Each target first installs the
# Debian packages it needs (tools/ensure-packages.sh says what it installs).

# make demo builds the simulator alone: no GoogleTest, benchmarks or image core.
DEMO_PACKAGES := cmake ninja-build g++
SIM_PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev pkg-config libunicorn-dev libopenmpi-dev openmpi-bin
FUZZ_PACKAGES := cmake ninja-build clang libclang-rt-dev
COVERAGE_PACKAGES := gcovr
BOARD_PACKAGES := openocd gdb-multiarch
# Tools the tests use: the board test reads OpenOCD's probe and target
# configurations; packet captures of a run are read with tshark; the
# debugging tests run gdb, gdbserver and gdb-multiarch; waveforms are
# converted by GTKWave's vcd2fst and decoded by sigrok-cli; the HTML page of
# a run is drawn by headless Chromium.
TEST_TOOL_PACKAGES := openocd tshark gdb gdbserver gdb-multiarch gtkwave sigrok-cli chromium
VALGRIND_PACKAGES := valgrind
ARM_PACKAGES := gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all demo test firmware flash debug bench fuzz coverage soak valgrind sim sim-asan prerequisites-demo prerequisites-sim prerequisites-arm prerequisites-test prerequisites-fuzz prerequisites-coverage prerequisites-board prerequisites-valgrind clean

all: sim

prerequisites-demo:
	@tools/ensure-packages.sh $(DEMO_PACKAGES)

prerequisites-sim:
	@tools/ensure-packages.sh $(SIM_PACKAGES)

prerequisites-arm:
	@tools/ensure-packages.sh $(ARM_PACKAGES)

# Everything `make test` needs, asked for at once.
prerequisites-test:
	@tools/ensure-packages.sh $(SIM_PACKAGES) $(ARM_PACKAGES) $(FUZZ_PACKAGES) $(TEST_TOOL_PACKAGES)

prerequisites-fuzz:
	@tools/ensure-packages.sh $(FUZZ_PACKAGES)

prerequisites-coverage:
	@tools/ensure-packages.sh $(COVERAGE_PACKAGES)

prerequisites-board:
	@tools/ensure-packages.sh $(BOARD_PACKAGES)

prerequisites-valgrind:
	@tools/ensure-packages.sh $(VALGRIND_PACKAGES)

sim: prerequisites-sim
	cmake --preset sim
	cmake --build --preset sim -j $(JOBS)

# The main job: three simulated nodes of one group; node 1 is tilted, later
# node 3, and every node follows (scenarios/demo.scn). Node 1's console, every
# node's LEDs, then the summary of the exchange. Builds only what it runs,
# vaivel-sim and its node programs (the demo preset: build/sim without the
# tests, which `cmake --preset sim` or make test turn back on).
demo: prerequisites-demo
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)
	@./build/sim/vaivel-sim --console 1 --hide "BUCLE TAREA" scenarios/demo.scn

# Every test: the simulator's unit and scenario tests (with the checks of
# the firmware image), the same under the sanitizers, the same on the
# FreeRTOS V7.1.0 kernel, and the firmware built for the Cortex-M3.
#
# What needs the kernel source (FREERTOS_KERNEL_PATH, or a fetch of tag
# V7.1.0 when the network allows) is reported skipped, with the reason,
# when it is not there: the image and its tests, the simulator on the real
# kernel. The Cortex-M3 compile check of every firmware source runs anyway,
# against the kernel model's headers. The last line is the count of every
# test run, "N passed, N failed, N skipped" (tools/run-tests.sh).
test: prerequisites-test
	@tools/run-tests.sh $(JOBS)

# The image for the board: build/lpc1769/vaivel.bin (checksummed), .hex,
# .elf, .map, main.o, and the budget report (build/lpc1769/vaivel-budget.txt).
firmware: prerequisites-arm
	cmake --preset lpc1769
	cmake --build --preset lpc1769 -j $(JOBS)

# The board through a CMSIS-DAP probe (tools/board.sh): `make flash` writes
# the checksummed image and verifies it; `make debug` starts OpenOCD as a GDB
# server and gdb-multiarch on the ELF. DRY_RUN=1 prints the commands only.
BOARD_FLAGS := $(if $(DRY_RUN),--dry-run)
flash: firmware prerequisites-board
	@tools/board.sh flash $(BOARD_FLAGS)

debug: firmware prerequisites-board
	@tools/board.sh debug $(BOARD_FLAGS)

# Line and branch coverage of the firmware and the simulator from the unit
# and scenario tests (the coverage preset, build/coverage): an HTML report in
# build/coverage/coverage-report/index.html and one summary line.
coverage: prerequisites-sim prerequisites-coverage
	cmake --preset coverage
	cmake --build --preset coverage -j $(JOBS)
	@tools/coverage.sh build/coverage $(JOBS)

bench: sim
	./build/sim/bench/vaivel-bench
	./build/sim/bench/vaivel-beacon-read
	./build/sim/bench/vaivel-node-bench
	./build/sim/bench/vaivel-world-bench 1 10 64
	taskset -c 0,1 ./build/sim/bench/vaivel-world-bench 1 10 64 1000
	./build/sim/bench/vaivel-memory-bench --duration 1440min
	@if [ -x ./build/sim/bench/vaivel-image-node-bench ]; then ./build/sim/bench/vaivel-image-node-bench; \
	else echo "image node benchmark: skipped, the image core is not in this build (pkg-config, libunicorn-dev)"; fi

# The fuzz targets (tests/fuzz), built with clang's libFuzzer and the address
# and undefined-behaviour sanitizers (FUZZ_SANITIZERS=undefined for the
# second alone), each run for FUZZ_RUNS inputs (10 million) or FUZZ_TIME
# seconds (600), whichever ends first, FUZZ_JOBS of them at once (default:
# the cores, at most 5, so about ten minutes in all); prints inputs, inputs
# per second (of wall time and of processor time) and coverage per target.
FUZZ_SANITIZERS ?= address,undefined
fuzz: prerequisites-fuzz
	cmake --preset fuzz -DVAIVEL_FUZZ_SANITIZERS=$(FUZZ_SANITIZERS)
	cmake --build --preset fuzz -j $(JOBS)
	@tools/run-fuzz.sh

# The chaos soak: 24 hours of virtual time on three nodes, a scenario drawn
# from the seed (SOAK_SEED, default 1), checked against the node's
# invariants; prints the run's figures (build/soak/ keeps the scenario).
SOAK_SEED ?= 1
soak: sim
	./build/sim/vaivel-soak --duration 1440min --nodes 3 --seed $(SOAK_SEED) --keep build/soak

# The demonstration under valgrind's memcheck, the coordinator and every
# node process (--trace-children): fails on any memory error or definite
# leak. valgrind is installed first, so the build registers the fibers'
# stacks with it (sim/chip/fiber.cpp).
valgrind: prerequisites-valgrind sim
	valgrind --quiet --trace-children=yes --error-exitcode=99 --leak-check=full \
	  --errors-for-leak-kinds=definite --show-leak-kinds=definite \
	  ./build/sim/vaivel-sim --quiet scenarios/demo.scn
	@echo "valgrind: memcheck found no error in the demonstration (coordinator and node processes)"

clean:
	rm -rf build
