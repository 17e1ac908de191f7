// SPDX-License-Identifier: MIT
/* See tasks_sizes.c. heap_2's block header is a static constant of that
 * file, so it is read here by including it. */
#include "portable/MemMang/heap_2.c"

char vaivel_probe_heap_header_bytes[sizeof(xBlockLink) + portBYTE_ALIGNMENT - (sizeof(xBlockLink) % portBYTE_ALIGNMENT)];
