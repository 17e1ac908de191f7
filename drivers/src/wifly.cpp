// SPDX-License-Identifier: MIT
/*
 * The WiFly link: command-mode dialogue with the Wi-Fi module and the
 * LED-state beacons built on it.
 *
 * Lower half (command mode): every exchange is "discard what the port has
 * received, send one command, await one reply text", with the reply matched
 * as a substring of what the port gathers within a limit. Estat keeps the
 * mode the firmware last saw the module in; it is never read back from the
 * module, so only what the module answers moves it: "CMD" and "AOK" to
 * COMMAND, "EXIT" and the restart banner "*READY*" to NORMAL.
 *
 * Upper half (beacons): a node publishes its state as the module's device
 * identifier (group tag, device number, "LED", state, "<"), which the module
 * repeats in its UDP broadcast; Wifly_Udp_Read returns the module to data
 * mode and picks this group's state out of the broadcasts that reach the
 * port.
 *
 * Locking: every operation holds wMutex, a recursive mutex, from start to
 * end, nested operations included; the print lock is taken inside each send,
 * so the order is always wMutex, then the print lock. Estat and Buffer are
 * touched only under wMutex.
 */
#include "wifly.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "semphr.h"
#include "printf.h"

/* Size of the reply buffer and of the command work buffers. */
#define WIFLY_REPLY_SIZE 256
#define WIFLY_CMD_SIZE 128

/* Reply limits, in milliseconds (one poll per tick). */
#define WIFLY_CMD_TIME 300
#define WIFLY_EXIT_TIME 1000
#define WIFLY_REBOOT_TIME 2000
#define WIFLY_SET_TIME 500
#define WIFLY_PROTOCOL_TIME 1000
#define WIFLY_BEACON_TIME 1000

static uint32_t Estat = NORMAL;
static char Buffer[WIFLY_REPLY_SIZE];
static volatile xSemaphoreHandle wMutex = NULL;

/* Takes the module lock, creating it on first use. FALSE when the lock does
 * not exist and cannot be created (kernel heap exhausted): the caller then
 * must not talk to the module, since nothing would keep another task's
 * dialogue from interleaving with its own. A later call tries again. */
static uint32_t Take_Wifly(void) {
  if (wMutex == NULL) {
    wMutex = xSemaphoreCreateRecursiveMutex();
  }
  if (wMutex == NULL) {
    return FALSE;
  }
  return xSemaphoreTakeRecursive(wMutex, portMAX_DELAY) == pdTRUE ? TRUE : FALSE;
}

void Lock_Wifly(void) { (void)Take_Wifly(); }

void UnLock_Wifly(void) {
  if (wMutex != NULL) {
    xSemaphoreGiveRecursive(wMutex);
  }
}

/* The module announces every restart with "*READY*" and is in data mode
 * after it. Seen in any gathered text, it puts Estat back to NORMAL: after a
 * restart the module did on its own while Estat said COMMAND, no command of
 * the dialogue is answered in data mode, so nothing else would bring the two
 * back in step. The caller's own reply, when it came, decides after this. */
static void Saw_Restart(const char *text) {
  if (Text_Find(text, "*READY*") != NULL) {
    Estat = NORMAL;
  }
}

/* One exchange: discard old input, send Comand ("$$$" bare, anything else
 * with "\r\n"), await Check for up to Time polls. The port's receive buffer
 * is flushed first so that a reply left over from an earlier exchange cannot
 * answer this one. Called with wMutex held. */
static uint32_t Exchange(uint8_t PortNum, const char *Comand, uint32_t line_end, const char *Check, uint32_t Time) {
  uint32_t ret;
  Print_Flush(PortNum);
  if (line_end) {
    Print_T_CRLF(PortNum, Comand);
  } else {
    Print_Text(PortNum, Comand);
  }
  ret = Check_Read(PortNum, Buffer, sizeof Buffer, Check, Time);
  Saw_Restart(Buffer);
  return ret;
}

uint32_t Wifly_CMD(uint8_t PortNum) {
  uint32_t ret = TRUE;
  if (!Take_Wifly()) {
    return FALSE;
  }
  if (Estat != COMMAND) {
    ret = Exchange(PortNum, "$$$", FALSE, "CMD", WIFLY_CMD_TIME);
    if (ret) {
      Estat = COMMAND;
    }
  }
  UnLock_Wifly();
  return ret;
}

uint32_t Wifly_Exit(uint8_t PortNum) {
  uint32_t ret = TRUE;
  if (!Take_Wifly()) {
    return FALSE;
  }
  if (Estat != NORMAL) {
    ret = Exchange(PortNum, "exit", TRUE, "EXIT", WIFLY_EXIT_TIME);
    if (ret) {
      Estat = NORMAL;
    }
  }
  UnLock_Wifly();
  return ret;
}

uint32_t Wifly_Set_Check(uint8_t PortNum, const char *Comand, const char *Check, uint32_t Time) {
  uint32_t ret;
  if (!Take_Wifly()) {
    return FALSE;
  }
  ret = Exchange(PortNum, Comand, TRUE, Check, Time);
  UnLock_Wifly();
  return ret;
}

uint32_t Wifly_Set_OK(uint8_t PortNum, const char *Comand, uint32_t Time) {
  uint32_t ret;
  if (!Take_Wifly()) {
    return FALSE;
  }
  ret = Wifly_Set_Check(PortNum, Comand, "AOK", Time);
  if (ret) {
    /* Only command mode answers "AOK". Estat can say NORMAL while the
     * module is in command mode (a "CMD" lost or late); every "$$$" sent
     * then lands in the module's command line and spoils the command behind
     * it, so without this the two would never get back in step. */
    Estat = COMMAND;
  }
  UnLock_Wifly();
  return ret;
}

uint32_t Wifly_Reboot(uint8_t PortNum) {
  uint32_t ret;
  if (!Take_Wifly()) {
    return FALSE;
  }
  if (Estat == NORMAL) {
    /* Sent in any case: without command mode "reboot" finds no "*READY*"
     * and its own result reports the failure. */
    (void)Wifly_CMD(PortNum);
  }
  ret = Wifly_Set_Check(PortNum, "reboot", "*READY*", WIFLY_REBOOT_TIME);
  if (ret) {
    /* The module comes back from a restart in data mode. */
    Estat = NORMAL;
  }
  UnLock_Wifly();
  return ret;
}

/* snprintf into a command buffer of WIFLY_CMD_SIZE characters: TRUE when the
 * whole command fits. A command cut short would set a wrong value, so a
 * command that does not fit is never sent. */
static uint32_t Fits(int written) { return written >= 0 && written < WIFLY_CMD_SIZE ? TRUE : FALSE; }

uint32_t Wifly_SW_Broadcast(uint8_t PortNum, uint8_t Param) {
  char buf[WIFLY_CMD_SIZE];
  uint32_t ret;
  if (!Take_Wifly()) {
    return FALSE;
  }
  if (!Fits(snprintf(buf, sizeof buf, "%s%d\r\n", "set broadcast interval ", Param))) {
    UnLock_Wifly();
    return FALSE;
  }
  if (Estat == NORMAL) {
    (void)Wifly_CMD(PortNum);
  }
  ret = Wifly_Set_OK(PortNum, buf, WIFLY_SET_TIME);
  UnLock_Wifly();
  return ret;
}

uint32_t Wifly_Udp_Send(uint8_t PortNum, const char *key, const char *dispositivo, uint8_t led) {
  char buf[WIFLY_CMD_SIZE];
  uint32_t ret;
  if (!Take_Wifly()) {
    return FALSE;
  }
  /* The identifier command is formatted before anything goes out: one that
   * does not fit leaves the module untouched. */
  if (!Fits(snprintf(buf, sizeof buf, "%s%s%s%s%d%s\r\n", "set o d ", key, dispositivo, "LED", led, "<"))) {
    UnLock_Wifly();
    return FALSE;
  }
  if (Estat == NORMAL) {
    (void)Wifly_CMD(PortNum);
  }
  ret = Wifly_Set_OK(PortNum, buf, WIFLY_SET_TIME);
  if (ret != TRUE) {
    /* Recovery: restart the module, enter command mode again, make sure it
     * speaks UDP, and send the identifier once more. */
    (void)Wifly_Reboot(PortNum);
    (void)Wifly_CMD(PortNum);
    (void)Wifly_Set_OK(PortNum, "set ip protocol 1", WIFLY_PROTOCOL_TIME);
    ret = Wifly_Set_OK(PortNum, buf, WIFLY_SET_TIME);
  }
  if (ret == TRUE) {
    ret = Wifly_SW_Broadcast(PortNum, 1);
  }
  UnLock_Wifly();
  return ret;
}

/* The length of a whole beacon of the group Key at text, or 0 when the
 * text there is not one: Key, the two-digit device number, "LED", one
 * state digit and "<", nothing left out and nothing between. */
static uint32_t Beacon_At(const char *text, const char *Key) {
  size_t key_len = strlen(Key);
  const char *p;
  if (strncmp(text, Key, key_len) != 0) {
    return 0;
  }
  p = text + key_len;
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
    return 0;
  }
  p += 2;
  if (strncmp(p, "LED", 3) != 0) {
    return 0;
  }
  p += 3;
  if (p[0] < '0' || p[0] > '9' || p[1] != '<') {
    return 0;
  }
  return (uint32_t)(p + 2 - text);
}

/* The state in the gathered text of a beacon read: the state digit of the
 * first whole beacon of group Key in it (see Beacon_At). The match is made
 * at each place the tag occurs and covers the whole identifier, so a tag
 * that only turns up inside another group's beacon (tag "A01" in
 * "ZZA01LED2<") is not taken for this group's, and a field with anything
 * but one digit before its "<" (such as "LED4294967297<") is no beacon at
 * all. 0 when there is no such beacon, or it announces state 0. */
static int32_t Beacon_State(const char *text, const char *Key) {
  const char *at = text;
  if (Key[0] == '\0') {
    return 0;
  }
  while ((at = Text_Find(at, Key)) != NULL) {
    uint32_t len = Beacon_At(at, Key);
    if (len != 0) {
      return at[len - 2] - '0';
    }
    at++;
  }
  return 0;
}

int32_t Wifly_Udp_Read(uint8_t PortNum, const char *Key) {
  char buf[BroadcastSIZE];
  uint32_t found;
  int32_t result = 0;
  if (!Take_Wifly()) {
    return 0;
  }
  /* Broadcasts reach the port only in data mode. A failed "exit" is not
   * reported: the wait for a beacon runs all the same. */
  (void)Wifly_Exit(PortNum);
  /* No flush first: beacon bytes that reached the port since the last
   * exchange count. */
  found = Check_Read(PortNum, buf, sizeof buf, Key, WIFLY_BEACON_TIME);
  Saw_Restart(buf);
  if (found == TRUE) {
    result = Beacon_State(buf, Key);
  }
  UnLock_Wifly();
  return result;
}
