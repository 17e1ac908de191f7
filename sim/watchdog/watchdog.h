// SPDX-License-Identifier: MIT
// The no-simulation-point watchdog of a node process.
//
// On the virtual chip time passes only at simulation points (a register
// access, __NOP, __WFI, a kernel call). A firmware loop without one,
// `while (!flag) {}` waiting for an interrupt or another task to set the
// flag, never lets the tick or that interrupt come, and the node would hang
// silently. The watchdog, a thread of its own outside everything simulated,
// notices that the firmware has run for a while (the firmware thread's CPU
// time) without virtual time moving, and stops the run: it names the node,
// the running task and the function the firmware is stuck in, prints the
// backtrace on standard error, and halts the chip with that message, so the
// coordinator ends the run with exit status 1. The block-time build
// (-DVAIVEL_BLOCK_TIME=ON) lets such loops run instead.
#pragma once

#include <string>

namespace vaivel::sim {

// The limit in seconds: VAIVEL_WATCHDOG from the environment (a number of
// seconds, 0 turns the watchdog off), 2 by default.
double sim_point_watchdog_seconds();

// Starts the watchdog for the calling thread, the one that runs the
// firmware; `who` names the node in its messages ("node 3"). Once per
// process; does nothing when the limit is 0.
void start_sim_point_watchdog(const std::string &who, double seconds);

}  // namespace vaivel::sim
