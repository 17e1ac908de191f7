// SPDX-License-Identifier: MIT
// vaivel-sim: runs one or more virtual vaivel nodes on a simulated network
// for a span of virtual time, as a scenario file says, and shows what they
// did: every console line, every LED change, a summary of the exchange, and
// on request a JSON Lines trace of every event.
//
// Exit status: 0 when the run went through and every expectation was met,
// 1 when an expectation failed (or a node's chip halted), 2 for a bad option
// or scenario line, 3 when the simulation itself failed.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "debug_launch.h"
#include "cluster.h"
#include "live_panel.h"
#include "module_faults.h"
#include "output.h"
#include "scenario.h"
#include "session.h"
#include "units.h"
#ifdef VAIVEL_WITH_MPI
#include <memory>

#include "mpi_cluster.h"
#endif

using namespace vaivel::world;
namespace cli = vaivel::cli;

namespace {

const char kAbout[] =
    "Runs virtual vaivel nodes (the node firmware on a virtual LPC1769) on a\n"
    "simulated network, as fast as it can, and prints each node's console\n"
    "lines, LED changes and broadcasts as they happen in virtual time, then a\n"
    "summary. Without SCENARIO: one node at rest for the duration.";

// The scenario statements up to the module faults, which the fault table
// lists, and the rest.
const char kEpilogueHead[] =
    "Options win over the scenario's own settings. Scenario statements, one a\n"
    "line, '#' for comments; times take ns, us, ms, s or min; N is a node, a\n"
    "list such as 1,3, or all (README.md describes each):\n"
    "  duration 20s      seed 7      nodes 3\n"
    "  node 3 group B    node 2 boot 1.3s    node 2 boot 1.3s group B\n"
    "  node 2 image FILE (an image node: runs the firmware image FILE, found from\n"
    "                    the scenario's folder; its group is the image's own)\n"
    "  network latency 2ms jitter 1ms   network loss 30%   network duplicate 5%\n"
    "  at 5s tilt N x 0.5g for 1.5s     at 5s accel N 0 0 1g\n"
    "  at 3s beacon \"VVL01LED4<\"       at 3s beacon N \"VVL01LED4<\"\n"
    "  at 10s module N FAULT [PARAM] [for 3s]   a fault of the Wi-Fi module, on\n"
    "                                  to the end or for a while (once: no 'for'):\n";

const char kEpilogueTail[] =
    "  at 25s reboot N                  at 25s module N reboot\n"
    "  at 30s network loss 30%          (any network statement)\n"
    "  at 40s partition 1 | 2 3         at 50s heal\n"
    "  at 5s expect N leds 1000 within 3s     at 5s expect N leds 0000 during 10s\n"
    "  at 5s expect N console \"text\" within 2s\n"
    "  at 5s expect N link \"$$$\" within 2s  at 60s expect agree [N] within 10s\n"
    "\n"
    "Live lines: [seconds n<node>] text; '* ...' what the scenario did,\n"
    "[... net] network changes. A progress line goes to standard error for\n"
    "runs longer than two seconds of wall time when it is a terminal.\n"
    "\n"
    "Image nodes run the image that is flashed (make firmware builds it) on the\n"
    "same virtual board; host and image nodes share one network, e.g.\n"
    "  vaivel-sim --image build/lpc1769/vaivel.elf scenarios/demo.scn\n"
    "  vaivel-sim --image build/lpc1769/vaivel.elf --image-nodes 1 scenarios/demo.scn\n"
    "The summary lists an image node's stack marks; a stack overflow is a\n"
    "live line and fails the run.\n"
    "\n"
    "exit status: 0 all expectations met; 1 one failed, a node's chip\n"
    "halted or a task's stack overflowed; 2 bad option, scenario line or\n"
    "image; 3 the simulation failed;\n"
    "130 or 143 interrupted (SIGINT, SIGTERM).\n";

// ---- The options: one row and one function each ----
//
// A function receives the option's value (empty for a switch) and the run's
// settings; it refuses a value with cli::UsageError, whose message names the
// option. Rows are applied in the order the user wrote them.

void set_duration(SessionOptions &o, const std::string &v) {
  auto d = parse_duration(v);
  if (!d) throw cli::UsageError("--duration: '" + v + "' is not a duration such as 20s or 500ms");
  if (*d == 0) throw cli::UsageError("--duration: the run must last longer than 0");
  o.duration = d;
}

void set_seed(SessionOptions &o, const std::string &v) {
  auto s = parse_count(v);
  if (!s) throw cli::UsageError("--seed: '" + v + "' is not a whole number");
  o.seed = s;
}

void set_nodes(SessionOptions &o, const std::string &v) {
  auto n = parse_count(v);
  if (!n || *n < 1 || *n > static_cast<std::uint64_t>(kMaxNodes)) {
    throw cli::UsageError("--nodes: '" + v + "' is not a number of nodes from 1 to " + std::to_string(kMaxNodes));
  }
  o.nodes = static_cast<int>(*n);
}

void set_trace(SessionOptions &o, const std::string &v) { o.trace_path = v; }

void set_pcap(SessionOptions &o, const std::string &v) {
  if (v.empty()) throw cli::UsageError("--pcap: the capture's file name is empty");
  o.pcap_path = v;
}

void set_pcap_per_node(SessionOptions &o, const std::string &v) {
  if (v.empty()) throw cli::UsageError("--pcap-per-node: the folder's name is empty");
  o.pcap_node_dir = v;
}

void set_vcd(SessionOptions &o, const std::string &v) {
  if (v.empty()) throw cli::UsageError("--vcd: the waveform's file name is empty");
  o.vcd_path = v;
}

void set_report(SessionOptions &o, const std::string &v) {
  if (v.empty()) throw cli::UsageError("--report: the page's file name is empty");
  o.report_path = v;
}

void set_realtime(SessionOptions &o, const std::string &) { o.realtime = true; }

void set_live(SessionOptions &o, const std::string &) { o.panel = true; }

// The pace of a paced run: from a twentieth of real time (a step of 100 ms
// every 2 s of wall time) to a thousand times (as fast as most runs go).
constexpr double kSpeedMin = 0.05;
constexpr double kSpeedMax = 1000;

void set_speed(SessionOptions &o, const std::string &v) {
  auto x = parse_number(v);
  if (!x || *x < kSpeedMin || *x > kSpeedMax) {
    throw cli::UsageError("--speed: '" + v + "' is not a speed from 0.05 to 1000 (times real time, such as 2 or 0.5)");
  }
  o.speed = *x;
  o.realtime = true;
}

void set_quiet(SessionOptions &o, const std::string &) {
  o.live = nullptr;
  o.progress = false;
}

void set_console(SessionOptions &o, const std::string &v) {
  o.live_options.all_consoles = v == "all";
  o.live_options.consoles.clear();
  if (v == "all" || v == "none") return;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto n = parse_count(item);
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(INT_MAX)) {
      throw cli::UsageError("--console: '" + v + "' is not a node list (such as 1,3), all or none");
    }
    o.live_options.consoles.insert(static_cast<int>(*n));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void add_hide(SessionOptions &o, const std::string &v) { o.live_options.hide.push_back(v); }

void set_image(SessionOptions &o, const std::string &v) {
  if (v.empty()) throw cli::UsageError("--image: the image's file name is empty");
  o.image = v;
}

void set_node_timeout(SessionOptions &o, const std::string &v) {
  auto d = parse_duration(v);
  if (!d || *d < kMs) {
    throw cli::UsageError("--node-timeout: '" + v + "' is not a duration of 1ms or more, such as 30s");
  }
  o.node_timeout = *d;
}

void set_image_nodes(SessionOptions &o, const std::string &v) {
  std::vector<int> nodes;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = v.find(',', start);
    std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto n = parse_count(item);
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(kMaxNodes)) throw cli::UsageError("--image-nodes: '" + v + "' is not a node list (such as 1,3)");
    nodes.push_back(static_cast<int>(*n));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  o.image_nodes = std::move(nodes);
}

void set_debug(SessionOptions &o, const std::string &v) {
  auto n = parse_count(v);
  if (!n || *n < 1 || *n > static_cast<std::uint64_t>(kMaxNodes)) {
    throw cli::UsageError("--debug: '" + v + "' is not a node number from 1 to " + std::to_string(kMaxNodes));
  }
  o.debug_node = static_cast<int>(*n);
}

struct Row {
  const char *name;
  const char *placeholder;  // "" for a switch
  const char *needs;
  const char *help;
  void (*apply)(SessionOptions &, const std::string &);
};

const Row kOptions[] = {
    {"duration", "T", "a duration", "virtual time to run, such as 20s or 10min (default 20s)", set_duration},
    {"seed", "S", "a number", "seed of every random choice of the run (default 1)", set_seed},
    {"nodes", "N", "a number", "number of nodes, 1 to 1024 (default 1, or the scenario's)", set_nodes},
    {"trace", "FILE", "a file name", "write every event as JSON Lines to FILE", set_trace},
    {"pcap", "FILE", "a file name", "write every broadcast a module sends to FILE as a packet\ncapture (Wireshark, tshark)", set_pcap},
    {"pcap-per-node", "DIR", "a folder",
     "write what reached each node's module to DIR/nN.pcap, at its\narrival (lost packets missing, duplicates twice)",
     set_pcap_per_node},
    {"vcd", "FILE", "a file name",
     "write every node's pins, serial lines (bit by bit), accelerometer\ninputs, LED state and running task to FILE as a waveform (VCD:\nGTKWave, PulseView)",
     set_vcd},
    {"report", "FILE.html", "a file name",
     "write the run as one self-contained HTML page to FILE.html: a\ntimeline per node (LED states, tilts, faults, beacons, console\nlines on hover), the summary and the run's settings",
     set_report},
    {"realtime", "", "", "pace the run to the wall clock", set_realtime},
    {"live", "", "",
     "show the run as a live panel on the terminal, paced to the\nwall clock: keys pick a node (1-9, up/down), tilt it (t),\n"
     "make its module silent and back (s), pause (p) and quit (q)",
     set_live},
    {"speed", "X", "a number from 0.05 to 1000",
     "pace the run (--live, --realtime) at X times real time\n(default 1; 2 twice as fast, 0.5 half); implies --realtime",
     set_speed},
    {"quiet", "", "", "print the summary only (and no progress line)", set_quiet},
    {"hide", "TEXT", "a text", "do not print console lines holding TEXT (may repeat)", add_hide},
    {"console", "N", "nodes (such as 1,3), all or none",
     "print the console lines of these nodes only (1,3; all;\nnone); LED changes are printed for every node",
     set_console},
    {"node-timeout", "T", "a duration",
     "end the run (exit 3) when a node process does not answer\nwithin T of wall time (default 60s)",
     set_node_timeout},
    {"image", "FILE", "a firmware image (an ELF such as build/lpc1769/vaivel.elf)",
     "run every node (or those of --image-nodes) from the firmware\nimage FILE, instruction by instruction",
     set_image},
    {"image-nodes", "N", "nodes (such as 1,3)", "only these nodes run the --image (1,3); the others stay\nhost nodes",
     set_image_nodes},
    {"debug", "N", "a node number",
     "start node N for a debugger on a port of 127.0.0.1 (printed on\nstandard error: gdbserver for a host node, the core's own\n"
     "GDB stub for an image node); the run waits for it, with no\ntime limit on its answers",
     set_debug},
};

cli::Command command(SessionOptions &options) {
  cli::Command c{"vaivel-sim", "[options] [SCENARIO]", kAbout, {}, "scenario file", 0, 1,
                 kEpilogueHead + vaivel::module_fault_help("    ") + kEpilogueTail};
  for (const Row &r : kOptions) {
    c.options.push_back({r.name, 0, r.placeholder, r.needs, r.help,
                         [&options, apply = r.apply](const std::string &v) { apply(options, v); }});
  }
  return c;
}

volatile std::sig_atomic_t g_signal = 0;

// A second signal ends the coordinator at once (a node stuck in a step
// would otherwise keep it waiting); its node processes then see their
// line close. A debugged node's processes would not (they wait for the
// debugger in groups of their own): they are killed first.
extern "C" void on_signal(int sig) {
  if (g_signal != 0) {
    restore_panel_terminal();
    vaivel::world::kill_debug_processes();
    ::_exit(128 + sig);
  }
  g_signal = sig;
}

// Ctrl-C or a SIGTERM ends the run between two steps, so the node
// processes are told to quit and are reaped, and the trace is closed whole.
void catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// A write to a closed pipe must fail as an error the run reports (exit 3),
// not end the process before it can say so. A handler, not SIG_IGN: node
// processes get the default back when they start.
extern "C" void on_sigpipe(int) {}

void catch_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = on_sigpipe;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Descriptors 0 to 2 closed at start would be taken by the next files
// opened (the trace on descriptor 1 would get the live output). Each
// closed one is held with /dev/null; true when standard output was closed.
bool hold_standard_descriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) stdout_closed = true;
    const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held != fd && held >= 0) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return stdout_closed;
}

// Standard output flushed; false when what was written did not all go out.
bool stdout_ok() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// One run of the command. Under mpirun `cluster` is the job's ranks: every
// rank parses the same command line and scenario, the first coordinates and
// reports, the others run their share of the nodes and say nothing.
int run_command(int argc, char **argv, Cluster *cluster) {
  const bool first_rank = !cluster || cluster->rank() == 0;
  const bool stdout_closed = hold_standard_descriptors();
  catch_sigpipe();
  SessionOptions options;
  options.live = stdout;
  options.progress = true;
  options.stop = &g_signal;
  options.cluster = cluster;
  const cli::Command cmd = command(options);
  const std::vector<std::string> operands = cli::parse_or_exit(cmd, argc, argv);
  const std::string scenario_path = operands.empty() ? std::string() : operands.front();
  options.scenario_name = scenario_path;
  auto usage_error = [&cmd](const std::string &message) { cli::fail(cmd, message); };
  if (cluster && cluster->size() > 1) {
    // mpirun hands standard input to the first rank only.
    if (scenario_path == "-") usage_error("under mpirun the scenario must be a file (standard input reaches one rank)");
    if (options.panel) usage_error("--live: not under mpirun (the panel needs the terminal of a single process)");
    if (options.debug_node) usage_error("--debug: not under mpirun (run the world on one machine to debug a node)");
  }
  if (!first_rank) {
    // The first rank writes every output and says everything.
    options.live = nullptr;
    options.progress = false;
  }

  // The summary and the exit status go together: without standard output
  // the run would end 0 with nothing said.
  if (stdout_closed) {
    std::fprintf(stderr, "vaivel-sim: standard output is closed: nothing could be reported\n");
    return 3;
  }
  // The panel draws on the terminal and reads its keys there: anywhere
  // else it would write escape sequences into a file or wait for keys that
  // never come.
  if (options.panel) {
    if (!options.live) usage_error("--live: the panel and --quiet cannot go together");
    if (!::isatty(0) || !::isatty(1)) {
      usage_error(std::string("--live: standard ") + (::isatty(0) ? "output" : "input") +
                  " is not a terminal (the panel draws on one and reads its keys there)");
    }
  }
  if (first_rank && !options.trace_path.empty() && !std::ofstream(options.trace_path, std::ios::app)) {
    usage_error("--trace: cannot write '" + options.trace_path + "'");
  }
  FirmwareSet firmware{self_dir() + "/nodes", VAIVEL_TAG_A, VAIVEL_TAG_B};
  try {
    Scenario scenario = scenario_path.empty() ? Scenario{} : load_scenario(scenario_path);
    Session session(std::move(scenario), options, firmware);
    const std::size_t node_count = session.config().nodes.size();
    for (int n : options.live_options.consoles) {
      if (static_cast<std::size_t>(n) > node_count) {
        usage_error("--console: node " + std::to_string(n) + " does not exist (the run has " +
                    std::to_string(node_count) + (node_count == 1 ? " node)" : " nodes)"));
      }
    }
    for (const NodeSetup &n : session.config().nodes) {
      if (n.image.empty() && ::access(n.executable.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "vaivel-sim: the node firmware '%s' is not there (build the sim preset)\n",
                     n.executable.c_str());
        return 3;
      }
    }
    if (options.live) {
      const WorldConfig &c = session.config();
      std::string groups;
      for (const NodeSetup &n : c.nodes) {
        if (groups.find(n.tag) == std::string::npos) groups += (groups.empty() ? "" : ", ") + n.tag;
      }
      // Image nodes are named after the groups: "group VVL; image nodes 1,3".
      std::string images;
      for (const NodeSetup &n : c.nodes) {
        if (!n.image.empty()) images += (images.empty() ? "" : ",") + std::to_string(n.id);
      }
      if (!images.empty()) {
        groups += images.find(',') == std::string::npos ? "; image node " : "; image nodes ";
        groups += images;
      }
      std::printf("=== %zu node%s (group %s), %s of virtual time, seed %llu%s%s ===\n", c.nodes.size(),
                  c.nodes.size() == 1 ? "" : "s", groups.c_str(), format_duration(c.duration).c_str(),
                  static_cast<unsigned long long>(c.seed), scenario_path.empty() ? "" : ": ",
                  printable(scenario_path).c_str());
    }
    // Statements timed after the run's end (often a --duration shorter than
    // the scenario's) do nothing: said, so that nobody waits for them.
    for (const Action &a : session.config().timeline) {
      if (!first_rank || a.at < session.config().duration || !a.on) continue;
      std::fprintf(stderr, "vaivel-sim: %s:%d: note: at %s is after the run's end (%s): it has no effect\n",
                   printable(scenario_origin(scenario_path)).c_str(), a.line,
                   format_duration(a.at).c_str(), format_duration(session.config().duration).c_str());
    }
    catch_signals();
    SessionResult result = session.run();
    if (!first_rank) return 0;
    if (result.quit) std::printf("quit from the live panel at %s of virtual time\n", format_duration(result.end).c_str());
    std::fputs(result.summary.c_str(), stdout);
    std::printf("ran in %.2f s of wall time, %.1f times real time\n", result.wall_seconds,
                static_cast<double>(result.end) / 1e9 / result.wall_seconds);
    if (!stdout_ok()) {
      std::fprintf(stderr, "vaivel-sim: writing the summary to standard output failed: %s\n", std::strerror(errno));
      return 3;
    }
    return result.exit_status();
  } catch (ScenarioError &e) {
    // Errors found once the options are known (node numbers, groups) name
    // the file too.
    if (e.line() > 0 && !scenario_path.empty()) e.set_origin(scenario_origin(scenario_path));
    std::fprintf(stderr, "vaivel-sim: %s\n", e.what());
    return 2;
  } catch (const OutputError &e) {
    // Standard output or the trace failed (a closed pipe, a full disk): the
    // run stopped at once, as nothing it did could be reported whole.
    std::fprintf(stderr, "vaivel-sim: %s; the run was stopped\n", printable(e.what()).c_str());
    return 3;
  } catch (const std::exception &e) {
    // A signal to the whole process group can end a node before the
    // coordinator sees its flag: that is the interruption too.
    if (g_signal != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "\nvaivel-sim: %s\n",
                   dynamic_cast<const WorldInterrupted *>(&e) ? e.what() : "interrupted");
      return 128 + g_signal;
    }
    std::fprintf(stderr, "vaivel-sim: the simulation failed: %s\n", printable(e.what()).c_str());
    return 3;
  }
}

int main(int argc, char **argv) {
#ifdef VAIVEL_WITH_MPI
  if (MpiCluster::launched()) {
    std::unique_ptr<MpiCluster> mpi;
    try {
      mpi = std::make_unique<MpiCluster>(&argc, &argv);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "vaivel-sim: cannot join the MPI job: %s\n", e.what());
      return 3;
    }
    // Usage errors end the process from inside the option parser: MPI is
    // finalized on the way out.
    std::atexit(MpiCluster::finalize);
    const int status = run_command(argc, argv, mpi.get());
    // A rank other than the first whose run failed (exit status 3) cannot
    // leave the others waiting for it: the whole job ends. A bad option or
    // scenario (2) is refused by every rank alike, so each just ends.
    if (status == 3 && mpi->rank() != 0) mpi->abort(status);
    return status;
  }
#endif
  return run_command(argc, argv, nullptr);
}
