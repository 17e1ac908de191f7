#include "session.h"

#include <chrono>

namespace vaivel::world {

std::string FirmwareSet::resolve(const std::string &group) const {
  if (group == "A" || group == tag_a) return tag_a;
  if (group == "B" || group == tag_b) return tag_b;
  return "";
}

std::string FirmwareSet::executable(const std::string &tag) const { return node_dir + "/vaivel-node-" + tag; }

int SessionResult::exit_status() const {
  for (const auto &e : expectations) {
    if (!e.met) return 1;
  }
  for (const auto &n : nodes) {
    if (n.halted) return 1;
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
  config_.realtime = options_.realtime;
  config_.fixed_steps = options_.fixed_steps;
  config_.stop = options_.stop;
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
    auto b = scenario_.boots.find(n);
    if (b != scenario_.boots.end()) setup.boot = b->second;
    config_.nodes.push_back(setup);
  }
}

SessionResult Session::run() {
  auto wall0 = std::chrono::steady_clock::now();
  std::map<int, std::string> tags;
  for (const NodeSetup &n : config_.nodes) tags[n.id] = n.tag;

  World world(config_);
  Recorder recorder(tags);
  std::optional<LivePrinter> printer;
  if (options_.live) printer.emplace(options_.live, options_.live_options);
  std::optional<TraceWriter> trace;
  if (!options_.trace_path.empty()) {
    trace.emplace(options_.trace_path);
    if (!trace->ok()) throw WorldError("cannot write the trace file '" + options_.trace_path + "'");
  }
  Progress progress(options_.progress, config_.duration);

  LedSettler settler([&](const LedChange &c) {
    recorder.leds(c);
    if (printer) printer->leds(c);
    for (auto &l : led_listeners_) l(c);
  });
  world.on_event([&](const Observed &o) {
    if (o.ev == EventKind::Leds) settler.change(o.node, o.t, o.pattern);
    recorder.event(o);
    if (printer) printer->event(o);
    if (trace) trace->event(o);
    for (auto &l : listeners_) l(o);
  });
  world.on_step([&](Time now) {
    settler.advance(now);
    if (printer) {
      Time upto = now >= kLedSettle ? now - kLedSettle : 0;
      if (printer->pending_until(upto)) progress.clear();
      printer->release(upto);
    }
    progress.update(now);
  });
  world.run();
  settler.finish();
  progress.finish();
  if (printer) printer->finish();
  if (trace && !trace->close()) {
    throw WorldError("writing the trace file '" + options_.trace_path + "' failed: the trace is incomplete");
  }

  SessionResult r;
  r.end = config_.duration;
  r.seed = config_.seed;
  r.changes = recorder.changes(r.end);
  r.delivery = recorder.delivery(r.changes);
  r.nodes = recorder.nodes(world.status());
  r.network = world.counts();
  r.steps = world.steps();
  for (const Expectation &e : scenario_.expectations) r.expectations.push_back(recorder.check(e, r.end));
  r.summary = format_summary(r.changes, r.delivery, r.nodes, r.network, r.expectations, r.end, r.seed);
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return r;
}

}  // namespace vaivel::world
