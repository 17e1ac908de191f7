// SPDX-License-Identifier: MIT
// Between the spin probe's host side (spin_probe.cpp) and its firmware
// (spin_firmware.cpp).
#pragma once

#include "FreeRTOS.h"
#include "lpc17xx.h"

// The line of the interrupt that sets the flag.
constexpr IRQn_Type kSpinProbeIrq = TIMER0_IRQn;

// Firmware: creates the tasks and starts the scheduler; the interrupt's
// handler sets the flag.
void spin_firmware_main();
void spin_firmware_interrupt();

// Host side: the waiting task saw the flag at tick `tick`; ends the run.
void spin_probe_flag_seen(portTickType tick);
