// SPDX-License-Identifier: MIT
/*
 * The WiFly link: command mode of the Wi-Fi module on a serial port, and the
 * LED-state beacons built on it.
 *
 * The module passes bytes between the port and the network in data mode;
 * "$$$" puts it in command mode, where it takes one text command a line.
 * A node publishes its state as the module's device identifier, which the
 * module repeats in its UDP broadcast; peers' broadcasts arrive on the port
 * in data mode and Wifly_Udp_Read picks this group's state out of them.
 * Every operation holds the module lock (a recursive mutex) for its whole
 * length, nested operations included.
 */
#ifndef VAIVEL_DRIVERS_WIFLY_H
#define VAIVEL_DRIVERS_WIFLY_H

#include <stdint.h>

#include "config.h"

/* The mode the firmware believes the module is in. */
#define NORMAL 0  /* data mode */
#define COMMAND 1 /* command mode */

/* Takes the module lock, creating it on first use; waits without limit.
 * When the lock cannot be created (kernel heap exhausted) it returns
 * without it; the operations below then return 0 and send nothing, and the
 * next call tries to create it again. */
void Lock_Wifly(void);
/* Gives the module lock back (nothing when there is none). */
void UnLock_Wifly(void);

/* Enters command mode ("$$$" with no line end, awaits "CMD" for 300 ms)
 * unless already in it, in which case nothing is sent. 1 when the module is
 * now in command mode. */
uint32_t Wifly_CMD(uint8_t PortNum);
/* Leaves command mode ("exit", awaits "EXIT" for 1000 ms) unless already
 * in data mode, in which case nothing is sent. 1 when the module is now in
 * data mode. */
uint32_t Wifly_Exit(uint8_t PortNum);
/* Sends Comand and a line end; 1 when "AOK" came back within Time ms. The
 * caller puts the module in command mode first; an "AOK" shows that it is,
 * and the driver's record of the mode follows. */
uint32_t Wifly_Set_OK(uint8_t PortNum, const char *Comand, uint32_t Time);
/* Sends Comand and a line end; 1 when Check came back within Time ms. */
uint32_t Wifly_Set_Check(uint8_t PortNum, const char *Comand, const char *Check, uint32_t Time);
/* Reboots the module: "$$$" first when in data mode, then "reboot"; 1 when
 * "*READY*" came back within 2000 ms, the module then being in data mode.
 * Any exchange that sees "*READY*" takes the module to be in data mode. */
uint32_t Wifly_Reboot(uint8_t PortNum);

/* Publishes key + dispositivo + "LED" + led + "<" as the device identifier
 * and then sets the broadcast interval to 1. When the identifier is not
 * acknowledged: reboot, command mode, "set ip protocol 1" and the
 * identifier once more. 1 when the identifier and the interval were
 * accepted; 0 also when the command would not fit its 128 characters (key
 * and dispositivo together at most 110), and then nothing is sent. Leaves
 * the module in command mode. */
uint32_t Wifly_Udp_Send(uint8_t PortNum, const char *key, const char *dispositivo, uint8_t led);
/* Sets the broadcast interval to Param (through command mode); 1 when
 * "AOK" came back within 500 ms. */
uint32_t Wifly_SW_Broadcast(uint8_t PortNum, uint8_t Param);
/* Returns the module to data mode, waits up to 1000 ms for a beacon of
 * group Key and returns the state it carries. Only a whole beacon counts:
 * Key, two digits (the device number, not looked at), "LED", one state
 * digit and "<", with nothing between; the first such beacon in the
 * gathered text gives the state. Another group's beacon, a field with no
 * digit or more than one, or one without its "<" are ignored. 0 when no
 * beacon of the group was seen, or it announced state 0. Gathers at most
 * BroadcastSIZE - 1 characters. */
int32_t Wifly_Udp_Read(uint8_t PortNum, const char *Key);

#endif /* VAIVEL_DRIVERS_WIFLY_H */
