// SPDX-License-Identifier: MIT
// Starting one node of a world for a debugger (vaivel-sim --debug N).
//
// A host node runs under gdbserver; an image node serves the GDB remote
// protocol itself (vaivel-image-node --gdb-port). Either listens on a port
// of 127.0.0.1 only, chosen by the system, and says which on its standard
// error ("Listening on port N"); the world reads that line, prints how to
// attach, and waits for the node without a time limit: it stands at its
// first instruction until a debugger attaches and continues it, and it may
// stop at a breakpoint for as long as the user likes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "world.h"

namespace vaivel::world {

// The program that serves a host node to gdb (Debian's gdbserver).
inline constexpr const char *kGdbServer = "gdbserver";

// The command line that starts `setup`'s node for a debugger, from the one
// that starts it plainly (`node_argv`, its executable first). A host node's
// program is started by gdbserver itself, without a shell, so no argument
// is ever read by one.
std::vector<std::string> debug_command(const NodeSetup &setup, const std::vector<std::string> &node_argv);

// Where a debugged node listens, and the node program's own process when
// gdbserver started it (-1 for an image node, which is the process itself).
struct DebugListen {
  int port = 0;
  pid_t inferior = -1;
};

// Reads the debugged node's standard error (`fd`, the read end of its pipe)
// until it names the port it listens on, copying every line to this
// process's standard error, then goes on copying the rest from a thread of
// its own until the node closes it. Returns the port, and the node
// program's process id when gdbserver names it ("Process ... created; pid
// = N"). Throws WorldError when the node ends, or names no port within
// `limit_ms` of wall time.
DebugListen await_debug_port(int fd, const std::string &who, int limit_ms);

// The processes of a debugged node (gdbserver and the program it holds)
// have process groups of their own, so nothing that ends the world's group
// ends them: the world keeps them here while they run, and they are killed
// when the world ends, by kill_debug_processes() also from a signal
// handler (it only calls kill). Up to kMaxDebugProcesses are kept.
inline constexpr int kMaxDebugProcesses = 8;
void keep_debug_process(pid_t pid);
void forget_debug_process(pid_t pid);
void kill_debug_processes() noexcept;

// How to attach to it, for the user: the debugger, the program's symbols
// and the address.
std::string debug_notice(const NodeSetup &setup, int port);

}  // namespace vaivel::world
