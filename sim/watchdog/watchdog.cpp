// SPDX-License-Identifier: MIT
// The no-simulation-point watchdog (watchdog.h).
//
// The watchdog thread samples virtual time and the firmware thread's CPU
// time every 50 ms while the firmware runs (vaivel_sim_firmware_running).
// When the CPU time grows by the limit and virtual time stays where it
// was, it signals the firmware thread (SIGUSR2). The handler, on the stuck
// fiber's own stack, records the backtrace and the running task, waits for
// the watchdog thread to name the function (addr2line on the program), and
// halts the chip with the message: the fiber runner leaves the frozen fiber
// for good and the node answers its coordinator as for any halt. Should the
// firmware thread not answer, the watchdog prints what it knows and ends
// the process with status 1.
#include "watchdog.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chip.h"
#include "kernel_model.h"
#include "nvic.h"

namespace vaivel::sim {

namespace {

constexpr int kSignal = SIGUSR2;
constexpr int kMaxFrames = 64;

std::string g_who;
double g_limit = 0;
pthread_t g_firmware_thread;

// Filled by the signal handler.
void *g_frames[kMaxFrames];
int g_depth = 0;
const char *g_task = nullptr;
int g_exception = 0;
std::atomic<int> g_captured{0};
// Filled by the watchdog thread.
char g_message[240];
std::atomic<int> g_message_ready{0};

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void on_signal(int) {
  g_depth = backtrace(g_frames, kMaxFrames);
  g_task = vaivel_kernel_current_task_name();
  Nvic &nvic = chip().nvic();
  for (int exc = kNumExceptions - 1; exc >= 2 && g_exception == 0; --exc) {
    if (nvic.is_active(exc)) g_exception = exc;
  }
  g_captured.store(1);
  while (g_message_ready.load() == 0) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  // Under the fiber runner this never returns: the host side continues
  // with the run's end, the stuck fiber stays frozen.
  chip().halt("%s", g_message);
}

// "function (file:line)" of a code address, from addr2line on the object
// that holds it; empty when it cannot be told.
struct Place {
  std::string function;
  std::string where;
  bool in_program = false;
};

// What addr2line says of `address` in the object file `object`: the
// function's name, a newline, "file:line". Run without a shell, the path
// an argument of its own, so no character of it can change the command.
std::string addr2line(const char *object, const char *address) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char *const argv[] = {const_cast<char *>("addr2line"), const_cast<char *>("-C"), const_cast<char *>("-f"),
                        const_cast<char *>("-e"), const_cast<char *>(object), const_cast<char *>(address), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string answer;
  if (spawned == 0) {
    char buf[1024];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  return answer;
}

Place place_of(void *address, bool return_address) {
  Place p;
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return p;
  auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  if (return_address && offset > 0) --offset;  // within the call, not after it
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  char object_path[4096] = {};
  if (realpath(info.dli_fname, object_path) == nullptr) std::snprintf(object_path, sizeof object_path, "%s", info.dli_fname);
  p.in_program = n > 0 && std::strcmp(self, object_path) == 0;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(offset));
  const std::string answer = addr2line(object_path, hex);
  const auto eol = answer.find('\n');
  if (eol != std::string::npos) {
    p.function = answer.substr(0, eol);
    p.where = answer.substr(eol + 1);
    const auto end = p.where.find('\n');
    if (end != std::string::npos) p.where.resize(end);
    const auto slash = p.where.rfind('/');
    if (slash != std::string::npos) p.where = p.where.substr(slash + 1);
    const auto disc = p.where.find(" (discriminator");
    if (disc != std::string::npos) p.where.resize(disc);
  }
  if (p.function == "??" || p.function.empty()) {
    p.function = info.dli_sname != nullptr ? info.dli_sname : "";
  }
  if (p.where.rfind("??", 0) == 0) p.where.clear();
  return p;
}

void report(double cpu) {
  // Frame 0 is the handler, frame 1 the signal return; frame 2 is where
  // the firmware was interrupted, the rest return addresses.
  std::string trace;
  std::string stuck_in;
  for (int i = 2; i < g_depth; ++i) {
    const Place p = place_of(g_frames[i], i > 2);
    if (p.function.empty()) continue;
    // The fiber's own start: below it lies nothing of the firmware.
    if (p.function.find("vaivel_fiber") != std::string::npos) break;
    trace += "    " + p.function + (p.where.empty() ? "" : " (" + p.where + ")") + "\n";
    if (stuck_in.empty() && p.in_program) stuck_in = p.function + (p.where.empty() ? "" : " (" + p.where + ")");
  }
  if (stuck_in.empty()) stuck_in = "an unknown function";
  std::string context;
  if (g_exception != 0) {
    context = "an interrupt handler (exception " + std::to_string(g_exception) + ")";
  } else if (g_task != nullptr) {
    context = "task \"" + std::string(g_task) + "\"";
  } else {
    context = "the start-up code";
  }
  std::snprintf(g_message, sizeof g_message,
                "%s ran %.1f s without a simulation point, virtual time standing still: %s stuck in %s; "
                "see README (block time)",
                g_who.c_str(), cpu, context.c_str(), stuck_in.c_str());
  std::fprintf(stderr,
               "vaivel: %s: the firmware has run %.1f s of host time without a simulation point, so virtual "
               "time stands still at %s and no tick or interrupt can reach it.\n"
               "  %s is stuck in %s\n"
               "  backtrace:\n%s"
               "  A loop that waits for a flag without a kernel call or a register access in its body never "
               "ends here. Give it one (taskYIELD(), vTaskDelay(1), __NOP()), or build with "
               "-DVAIVEL_BLOCK_TIME=ON so that every basic block costs virtual time and such loops run as on "
               "the chip (VAIVEL_WATCHDOG=0 turns this watchdog off).\n",
               g_who.c_str(), cpu, format_time(chip().now()).c_str(), context.c_str(), stuck_in.c_str(),
               trace.c_str());
  std::fflush(stderr);
}

void watch() {
  clockid_t clock;
  if (pthread_getcpuclockid(g_firmware_thread, &clock) != 0) return;
  bool watching = false;
  std::uint64_t last_now = 0;
  double cpu_at_change = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (vaivel_sim_firmware_running == 0) {
      watching = false;
      continue;
    }
    const std::uint64_t now = __atomic_load_n(&vaivel_sim_now_ns, __ATOMIC_RELAXED);
    const double cpu = cpu_seconds(clock);
    if (!watching || now != last_now) {
      watching = true;
      last_now = now;
      cpu_at_change = cpu;
      continue;
    }
    if (cpu - cpu_at_change < g_limit) continue;

    pthread_kill(g_firmware_thread, kSignal);
    for (int i = 0; i < 200 && g_captured.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g_captured.load() == 0) {
      std::fprintf(stderr, "vaivel: %s: the firmware has run %.1f s without a simulation point and does not answer; "
                   "stopping\n", g_who.c_str(), cpu - cpu_at_change);
      _exit(1);
    }
    report(cpu - cpu_at_change);
    g_message_ready.store(1);
    // The firmware thread halts the chip and the run ends; if it does not
    // come back from the run, the process ends here.
    for (int i = 0; i < 100 && vaivel_sim_firmware_running != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (vaivel_sim_firmware_running != 0) _exit(1);
    return;
  }
}

}  // namespace

double sim_point_watchdog_seconds() {
  const char *v = std::getenv("VAIVEL_WATCHDOG");
  if (v == nullptr || *v == 0) return 2.0;
  char *end = nullptr;
  const double s = std::strtod(v, &end);
  if (end == v || *end != 0 || s < 0) {
    std::fprintf(stderr, "vaivel: VAIVEL_WATCHDOG is '%s', not a number of seconds; the watchdog keeps 2 s\n", v);
    return 2.0;
  }
  return s;
}

void start_sim_point_watchdog(const std::string &who, double seconds) {
  static bool started = false;
  if (started || seconds <= 0) return;
  started = true;
  g_who = who;
  g_limit = seconds;
  g_firmware_thread = pthread_self();
  // Resolve backtrace's unwinder now, not first inside the signal handler.
  void *warm[2];
  backtrace(warm, 2);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(kSignal, &sa, nullptr);
  std::thread(watch).detach();
}

}  // namespace vaivel::sim
