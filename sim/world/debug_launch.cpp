// SPDX-License-Identifier: MIT
#include "debug_launch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "units.h"

namespace vaivel::world {

namespace {

// A word for a shell command line the user copies: in single quotes, each
// quote inside closed, escaped and reopened; control bytes shown as \xNN
// (such a name cannot be pasted anyway, and must not drive the terminal).
std::string shell_word(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return printable(out + "'");
}

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // standard error gone: nothing more to say
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// "Listening on port N": what gdbserver says, and the image node's stub too.
int port_in(const std::string &line) {
  const char kSays[] = "Listening on port ";
  const std::size_t at = line.find(kSays);
  if (at == std::string::npos) return 0;
  long port = 0;
  std::size_t i = at + sizeof kSays - 1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    port = port * 10 + (line[i] - '0');
    if (port > 65535) return 0;
  }
  return static_cast<int>(port);
}

// "Process PROGRAM created; pid = N": gdbserver names the program it holds.
pid_t pid_in(const std::string &line) {
  const char kSays[] = "; pid = ";
  if (line.rfind("Process ", 0) != 0) return -1;
  const std::size_t at = line.find(kSays);
  if (at == std::string::npos) return -1;
  long pid = 0;
  std::size_t i = at + sizeof kSays - 1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    pid = pid * 10 + (line[i] - '0');
    if (pid > 0x3FFFFFFF) return -1;
  }
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// Lock-free slots a signal handler can read: 0 is free.
volatile std::sig_atomic_t g_debug_pids[kMaxDebugProcesses] = {};

}  // namespace

void keep_debug_process(pid_t pid) {
  if (pid <= 1) return;
  for (auto &slot : g_debug_pids) {
    if (slot == 0) {
      slot = static_cast<std::sig_atomic_t>(pid);
      return;
    }
  }
}

void forget_debug_process(pid_t pid) {
  for (auto &slot : g_debug_pids) {
    if (slot == static_cast<std::sig_atomic_t>(pid)) slot = 0;
  }
}

void kill_debug_processes() noexcept {
  for (auto &slot : g_debug_pids) {
    const pid_t pid = static_cast<pid_t>(slot);
    if (pid > 1) ::kill(pid, SIGKILL);
    slot = 0;
  }
}

std::vector<std::string> debug_command(const NodeSetup &setup, const std::vector<std::string> &node_argv) {
  if (!setup.image.empty()) {
    std::vector<std::string> argv = node_argv;
    // Port 0: the system picks a free one, which the stub prints.
    argv.push_back("--gdb-port=0");
    return argv;
  }
  // --once: one debugger, then gdbserver ends with it; no shell between
  // gdbserver and the node, so an argument is never a shell's word.
  std::vector<std::string> argv{kGdbServer, "--once", "--no-startup-with-shell", "127.0.0.1:0"};
  argv.insert(argv.end(), node_argv.begin(), node_argv.end());
  return argv;
}

DebugListen await_debug_port(int fd, const std::string &who, int limit_ms) {
  std::string line;
  int port = 0;
  pid_t inferior = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (port == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      throw WorldError(who + ": no port to debug it on within " + std::to_string(limit_ms / 1000) + " s");
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw WorldError(who + ": ended before it listened for a debugger" +
                       (line.empty() ? std::string() : " (" + printable(line) + ")"));
    }
    line += c;
    if (c == '\n') {
      write_all(2, line.data(), line.size());
      port = port_in(line);
      if (const pid_t pid = pid_in(line); pid > 0) inferior = pid;
      line.clear();
    }
  }
  // The rest of what the node and gdbserver say goes on to standard error,
  // for as long as they say it; the thread owns the descriptor.
  std::thread([fd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      write_all(2, buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }).detach();
  return DebugListen{port, inferior};
}

std::string debug_notice(const NodeSetup &setup, int port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::string how;
  if (setup.image.empty()) {
    // The task lister ships next to the node programs (vaivel-gdb.py).
    const std::string lister = folder_of(setup.executable) + "/vaivel-gdb.py";
    how = "gdb -q -ex 'set sysroot /'";
    if (::access(lister.c_str(), R_OK) == 0) how += " -x " + shell_word(lister);
    how += " -ex 'target remote " + address + "' " + shell_word(setup.executable);
  } else {
    const std::string lister = folder_of(setup.executable) + "/vaivel-gdb.py";
    how = "gdb-multiarch -q";
    if (::access(lister.c_str(), R_OK) == 0) how += " -x " + shell_word(lister);
    how += " -ex 'target remote " + address + "' " + shell_word(setup.image);
  }
  return "node " + std::to_string(setup.id) + " waits for a debugger on " + address + " (" +
         (setup.image.empty() ? "gdbserver" : "the image core's GDB stub") +
         "); the run waits for it, with no time limit on its answers:\n  " + how + "\n";
}

}  // namespace vaivel::world
