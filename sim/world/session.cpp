// SPDX-License-Identifier: MIT
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "html_report.h"
#include "live_panel.h"
#include "pcap.h"
#include "vcd.h"

extern char **environ;

namespace vaivel::world {

std::string FirmwareSet::resolve(const std::string &group) const {
  if (group == "A" || group == tag_a) return tag_a;
  if (group == "B" || group == tag_b) return tag_b;
  return "";
}

std::string FirmwareSet::executable(const std::string &tag) const { return node_dir + "/vaivel-node-" + tag; }

std::string FirmwareSet::image_executable() const { return node_dir + "/vaivel-image-node"; }

namespace {

// Runs `argv` (no shell: a file name is only ever an argument) and gathers
// what it wrote on standard output and standard error. Returns its exit
// status, or -1 when it could not run or ended by a signal.
int run_captured(const std::vector<std::string> &argv, std::string &out, std::string &err) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Both pipes are drained together, so a long message on one cannot
  // block the program while the other is read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *into[2] = {&out, &err};
  int open = rc == 0 ? 2 : 0;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (into[i]->size() < (1u << 16)) into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string trimmed_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string check_image(const std::string &executable, const std::string &path) {
  if (::access(executable.c_str(), X_OK) != 0) {
    throw ImageError("image nodes are not in this build ('" + executable +
                     "' is not there: the instruction-level core needs libunicorn-dev and pkg-config when the "
                     "simulator is configured)");
  }
  std::string out, err;
  // One argument "--check=FILE": a file name that starts with '-' stays a
  // file name.
  const int status = run_captured({executable, "--check=" + path}, out, err);
  if (status == 0) {
    const std::string tag = trimmed_line(out);
    if (tag.size() != 3) throw ImageError("'" + path + "': the group tag read from it is not three characters");
    return tag;
  }
  // The program says what is wrong with the image, on one line.
  std::string why = trimmed_line(err);
  const std::string prefix = "vaivel-image-node: ";
  if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
  if (why.empty()) why = "'" + path + "' could not be checked (" + executable + " ended with status " +
                         std::to_string(status) + ")";
  throw ImageError(why);
}

int SessionResult::exit_status() const {
  for (const auto &e : expectations) {
    if (!e.met) return 1;
  }
  for (const auto &n : nodes) {
    if (n.halted || !n.overflows.empty()) return 1;
  }
  return 0;
}

Session::Session(Scenario scenario, SessionOptions options, FirmwareSet firmware)
    : scenario_(std::move(scenario)), options_(std::move(options)) {
  int count = options_.nodes.value_or(scenario_.nodes.value_or(1));
  scenario_.resolve_nodes(count);
  config_.duration = options_.duration.value_or(scenario_.duration.value_or(kDefaultDuration));
  config_.seed = options_.seed.value_or(scenario_.seed.value_or(kDefaultSeed));
  config_.network = scenario_.network;
  config_.timeline = scenario_.timeline();
  config_.realtime = options_.realtime || options_.panel;
  config_.speed = options_.speed;
  config_.fixed_steps = options_.fixed_steps;
  config_.short_steps = options_.short_steps;
  config_.cluster = options_.cluster;
  config_.stop = options_.stop;
  config_.node_timeout = options_.node_timeout;
  config_.heap_events = options_.heap_events;
  config_.signals = !options_.vcd_path.empty();
  if (options_.image_nodes && options_.image.empty()) {
    throw ScenarioError(0, "--image-nodes: the nodes to run from an image need the image (--image FILE)");
  }
  if (options_.image_nodes) {
    for (int n : *options_.image_nodes) {
      if (n < 1 || n > count) {
        throw ScenarioError(0, "--image-nodes: node " + std::to_string(n) + " does not exist (the run has " +
                                   std::to_string(count) + (count == 1 ? " node)" : " nodes)"));
      }
    }
  }
  if (options_.debug_node > count) {
    throw ScenarioError(0, "--debug: node " + std::to_string(options_.debug_node) + " does not exist (the run has " +
                               std::to_string(count) + (count == 1 ? " node)" : " nodes)"));
  }
  // Each image is checked once, before anything runs; its group tag is the
  // one it was built with.
  std::map<std::string, std::string> image_tags;
  auto image_tag = [&](const std::string &path, int line) {
    auto known = image_tags.find(path);
    if (known != image_tags.end()) return known->second;
    if (::access(firmware.image_executable().c_str(), X_OK) != 0) {
      throw ScenarioError(line, "image nodes are not in this build ('" + firmware.image_executable() +
                                    "' is not there: the instruction-level core needs libunicorn-dev and "
                                    "pkg-config when the simulator is configured)");
    }
    try {
      return image_tags[path] = check_image(firmware.image_executable(), path);
    } catch (const ImageError &e) {
      throw ScenarioError(line, std::string("the image is refused: ") + e.what());
    }
  };
  for (int n = 1; n <= count; ++n) {
    NodeSetup setup;
    setup.id = n;
    auto g = scenario_.groups.find(n);
    setup.tag = firmware.tag_a;
    if (g != scenario_.groups.end()) {
      setup.tag = firmware.resolve(g->second);
      if (setup.tag.empty()) {
        throw ScenarioError(scenario_.group_lines[n], "unknown group '" + g->second + "' (the firmware is built for A = " +
                                                          firmware.tag_a + " and B = " + firmware.tag_b + ")");
      }
    }
    setup.executable = firmware.executable(setup.tag);
    // An image node: the command line's image wins over the scenario's.
    int image_line = 0;
    auto im = scenario_.images.find(n);
    if (im != scenario_.images.end()) {
      setup.image = im->second;
      image_line = scenario_.group_lines[n];
    }
    if (!options_.image.empty() &&
        (!options_.image_nodes || std::count(options_.image_nodes->begin(), options_.image_nodes->end(), n) > 0)) {
      setup.image = options_.image;
      image_line = 0;
    }
    if (!setup.image.empty()) {
      const std::string tag = image_tag(setup.image, image_line);
      if (g != scenario_.groups.end() && tag != setup.tag) {
        throw ScenarioError(scenario_.group_lines[n], "node " + std::to_string(n) + " is in group " + g->second +
                                                          " (" + setup.tag + "), but its image '" + setup.image +
                                                          "' is built for " + tag);
      }
      setup.tag = tag;
      setup.executable = firmware.image_executable();
    }
    auto b = scenario_.boots.find(n);
    if (b != scenario_.boots.end()) setup.boot = b->second;
    setup.debug = n == options_.debug_node;
    config_.nodes.push_back(setup);
  }
}

std::vector<std::pair<std::string, std::string>> Session::settings() const {
  std::string nodes = std::to_string(config_.nodes.size()) + " (";
  for (std::size_t i = 0; i < config_.nodes.size(); ++i) {
    const NodeSetup &n = config_.nodes[i];
    nodes += (i ? ", " : "") + std::string("n") + std::to_string(n.id) + " " + n.tag;
    if (!n.image.empty()) nodes += " image " + n.image;
    if (n.boot) nodes += " boot " + format_duration(n.boot);
  }
  nodes += ")";
  std::vector<std::pair<std::string, std::string>> s{
      {"nodes", nodes},
      {"duration", format_duration(config_.duration)},
      {"seed", std::to_string(config_.seed)},
      {"network", Network(static_cast<int>(config_.nodes.size()), config_.network, config_.seed).describe()},
  };
  if (!options_.scenario_name.empty()) s.emplace_back("scenario", options_.scenario_name);
  return s;
}

std::string Session::settings_text() const {
  std::string text;
  for (const auto &[name, value] : settings()) text += (text.empty() ? "" : ", ") + name + " " + value;
  return text;
}

SessionResult Session::run() {
  auto wall0 = std::chrono::steady_clock::now();
  // Another rank than the first of an MPI job runs its share of the nodes
  // and reports nothing: the first rank writes every output.
  if (config_.cluster && config_.cluster->rank() != 0) {
    World world(config_);
    world.run();
    SessionResult r;
    r.end = world.now();
    r.seed = config_.seed;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return r;
  }
  std::map<int, std::string> tags;
  for (const NodeSetup &n : config_.nodes) tags[n.id] = n.tag;

  Recorder recorder(tags);
  recorder.watch(scenario_.expectations);
  std::optional<LivePrinter> printer;
  // The panel takes the terminal first and gives it back when the run ends
  // or fails (it is destroyed before the summary is printed).
  std::optional<PanelTerminal> terminal;
  std::optional<LivePanel> panel;
  WorldConfig world_config = config_;
  if (options_.panel) {
    terminal.emplace(0, 1);
    panel.emplace(&*terminal, config_, options_.live_options);
    world_config.control = &*panel;
  } else if (options_.live) {
    printer.emplace(options_.live, options_.live_options);
  }
  World world(world_config);
  std::optional<TraceWriter> trace;
  if (!options_.trace_path.empty()) {
    trace.emplace(options_.trace_path);
    if (!trace->ok()) throw WorldError("cannot write the trace file '" + options_.trace_path + "'");
  }
  std::optional<PcapWriter> pcap;
  if (!options_.pcap_path.empty() || !options_.pcap_node_dir.empty()) {
    pcap.emplace(options_.pcap_path, options_.pcap_node_dir, static_cast<int>(config_.nodes.size()));
    if (!pcap->error().empty()) throw WorldError(pcap->error());
  }
  std::optional<VcdWriter> vcd;
  if (!options_.vcd_path.empty()) {
    vcd.emplace(options_.vcd_path, config_.nodes, settings_text());
    if (!vcd->error().empty()) throw WorldError(vcd->error());
    world.on_signal([&](const ObservedSignal &s) { vcd->signal(s); });
  }
  std::optional<HtmlReport> page;
  if (!options_.report_path.empty()) {
    page.emplace(options_.report_path, settings(), config_.nodes, config_.duration);
    if (!page->error().empty()) throw WorldError(page->error());
  }
  Progress progress(options_.progress && !panel, config_.duration);

  LedSettler settler([&](const LedChange &c) {
    recorder.leds(c);
    if (printer) printer->leds(c);
    if (page) page->leds(c);
    if (panel) panel->leds(c);
    for (auto &l : led_listeners_) l(c);
  });
  world.on_event([&](const Observed &o) {
    if (o.ev == EventKind::Leds) settler.change(o.node, o.t, o.pattern);
    recorder.event(o);
    if (printer) printer->event(o);
    if (panel) panel->event(o);
    if (trace) trace->event(o);
    if (pcap) pcap->event(o);
    if (page) page->event(o);
    for (auto &l : listeners_) l(o);
  });
  world.on_step([&](Time now) {
    settler.advance(now);
    if (vcd) vcd->advance(now);
    if (printer) {
      Time upto = now >= kLedSettle ? now - kLedSettle : 0;
      if (printer->pending_until(upto)) progress.clear();
      printer->release(upto);
    }
    if (panel) panel->step(now);
    progress.update(now);
  });
  world.run();
  if (terminal) terminal->leave();
  settler.finish();
  progress.finish();
  if (printer) printer->finish();
  if (pcap && !pcap->close()) throw WorldError(pcap->error() + ": the capture is incomplete");
  if (vcd && !vcd->close(config_.duration)) throw WorldError(vcd->error() + ": the waveform is incomplete");
  if (trace && !trace->close()) {
    throw WorldError("writing the trace file '" + options_.trace_path + "' failed: the trace is incomplete");
  }

  SessionResult r;
  // A run quit from the panel ends where it stood.
  r.end = world.ended_early() ? world.now() : config_.duration;
  r.quit = world.ended_early();
  r.seed = config_.seed;
  r.changes = recorder.changes(r.end);
  r.delivery = recorder.delivery(r.changes);
  r.nodes = recorder.nodes(world.status());
  r.network = world.counts();
  r.steps = world.steps();
  for (const Expectation &e : scenario_.expectations) r.expectations.push_back(recorder.check(e, r.end));
  r.summary = format_summary(r.changes, r.delivery, r.nodes, r.network, r.expectations, r.end, r.seed);
  if (page && !page->write(r)) throw WorldError(page->error() + ": the report is incomplete");
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return r;
}

}  // namespace vaivel::world
