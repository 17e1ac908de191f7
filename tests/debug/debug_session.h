// SPDX-License-Identifier: MIT
// A debugging session driven from a test: the program that serves the
// debugger (vaivel-sim --debug, or a core with its GDB stub) started with
// its standard error read until it names its port, and gdb run in batch
// mode on a script against that port.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vaivel::testing {

// The full path of a program on PATH; empty when it is not installed.
inline std::string on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new empty file of its own in /tmp, for the caller to remove.
inline std::string temp_path() {
  char buf[] = "/tmp/vaivel-debug-XXXXXX";
  const int fd = ::mkstemp(buf);
  if (fd >= 0) ::close(fd);
  return buf;
}

// A process whose standard output goes to a file and whose standard error
// is gathered (all of it, from a thread, so it never fills its pipe).
class Served {
 public:
  Served(const std::vector<std::string> &argv, const std::string &out_path) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    fd_ = err[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Served() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool started() const { return pid_ > 0; }

  // Sends `sig` to the process while it runs.
  void signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  // The port named on standard error ("Listening on port N"), waiting up
  // to `limit`; 0 when none came.
  int port(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        const std::size_t at = err_.find("Listening on port ");
        if (at != std::string::npos && err_.find('\n', at) != std::string::npos) {
          return std::atoi(err_.c_str() + at + 18);
        }
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // Its exit status once it ends (-1: killed after `limit`, or a signal).
  int wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
    if (!reaped_) {
      const auto end = std::chrono::steady_clock::now() + limit;
      for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = status;
          break;
        }
        if (std::chrono::steady_clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status_, 0);
          status_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      reaped_ = true;
    }
    if (reader_.joinable()) reader_.join();
    return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

// Whether something listens on `port` of 127.0.0.1.
inline bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` still runs (a zombie, ended but not yet reaped by
// its parent, does not).
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// gdb (or gdb-multiarch) in batch mode on `script`, its output and errors
// together; killed after `limit`.
inline std::string run_gdb(const std::string &gdb, const std::string &program, const std::string &script,
                           std::chrono::seconds limit = std::chrono::seconds(300)) {
  const std::string script_path = temp_path();
  const std::string out_path = temp_path();
  {
    std::ofstream s(script_path);
    s << script;
  }
  std::vector<std::string> argv{gdb, "-q", "-nx", "-batch", "-x", script_path, program};
  {
    Served g(argv, out_path);
    const int status = g.wait(limit);
    std::string out = read_file(out_path) + g.err();
    if (status < 0) out += "\n[gdb did not end within the limit]\n";
    std::remove(script_path.c_str());
    std::remove(out_path.c_str());
    return out;
  }
}

}  // namespace vaivel::testing
