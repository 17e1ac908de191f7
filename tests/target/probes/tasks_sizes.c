// SPDX-License-Identifier: MIT
/* Sizes the Cortex-M3 build of the kernel allocates, for comparison with the
 * kernel model's accounting: compiled (never linked) by the firmware build,
 * which reads the sizes of these arrays with nm. */
#include "tasks.c"

char vaivel_probe_tcb_bytes[sizeof(tskTCB)];
