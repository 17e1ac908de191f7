# Thin wrappers around the CMake presets. Each target first installs the
# Debian packages it needs (tools/ensure-packages.sh says what it installs).

SIM_PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
ARM_PACKAGES := gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all demo test firmware bench sim sim-asan prerequisites-sim prerequisites-arm clean

all: sim

prerequisites-sim:
	@tools/ensure-packages.sh $(SIM_PACKAGES)

prerequisites-arm:
	@tools/ensure-packages.sh $(ARM_PACKAGES)

sim: prerequisites-sim
	cmake --preset sim
	cmake --build --preset sim -j $(JOBS)

# The main job: the simulated node(s), built and run.
demo: sim
	./build/sim/sim/apps/vaivel-demo

# Every test: the simulator's unit and scenario tests, the same under the
# sanitizers, and the firmware compiled for the Cortex-M3.
test: prerequisites-sim prerequisites-arm
	cmake --preset sim
	cmake --build --preset sim -j $(JOBS)
	ctest --preset sim -j $(JOBS)
	cmake --preset sim-asan
	cmake --build --preset sim-asan -j $(JOBS)
	ctest --preset sim-asan -j $(JOBS)
	cmake --preset lpc1769
	cmake --build --preset lpc1769 -j $(JOBS)

firmware: prerequisites-arm
	cmake --preset lpc1769
	cmake --build --preset lpc1769 -j $(JOBS)

bench: sim
	./build/sim/bench/vaivel-bench
	./build/sim/bench/vaivel-beacon-read
	./build/sim/bench/vaivel-node-bench

clean:
	rm -rf build
