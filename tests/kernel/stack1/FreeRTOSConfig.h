// SPDX-License-Identifier: MIT
/*
 * Kernel configuration of the stack check's first build (stack_check.cpp):
 * the workout's, with only the first method of stack-overflow checking (the
 * saved context against the start of the stack; the fill bytes at the far
 * end are not looked at).
 */
#ifndef VAIVEL_STACK1_CONFIG_H
#define VAIVEL_STACK1_CONFIG_H

#include "../workout/FreeRTOSConfig.h"

#undef configCHECK_FOR_STACK_OVERFLOW
#define configCHECK_FOR_STACK_OVERFLOW 1

#endif /* VAIVEL_STACK1_CONFIG_H */
