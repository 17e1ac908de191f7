// SPDX-License-Identifier: MIT
/* See tasks_sizes.c. */
#include "queue.c"

char vaivel_probe_queue_bytes[sizeof(xQUEUE)];
