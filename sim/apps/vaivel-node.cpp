// SPDX-License-Identifier: MIT
// One node of the world: the firmware of one group on its virtual board, in
// a process of its own (the chip, the kernel and the firmware's globals are
// per process), driven by the coordinator over the pipe protocol of
// sim/world/wire.h on standard input and output.
//
// Usage: vaivel-node-TAG --id N --seed S (vaivel-sim starts it)
// Anything the models print goes to standard error, never into the protocol.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

#include "cli.h"
#include "node.h"
#include "node_service.h"
#include "watchdog.h"
#include "scenario.h"
#include "wire.h"

using namespace vaivel::sim;
using vaivel::world::Channel;
namespace msg = vaivel::world::msg;

int main(int argc, char **argv) {
  Node::Options options;
  // Everything goes to the coordinator as events: the devices keep only a
  // short recent past, so memory stays flat however long the run.
  options.history = 64;
  const std::string program = std::string("vaivel-node-") + Node::group_tag();
  const vaivel::cli::Command command{
      program,
      "--id N --seed S",
      "One node of a vaivel-sim world: the firmware of group " + std::string(Node::group_tag()) +
          " on its virtual board,\n"
          "driven by the coordinator in vaivel-sim over a binary protocol on standard\n"
          "input and output. vaivel-sim starts it; it is not run by hand.",
      {
          {"id", 0, "N", "a node number", "the node's number in the world (1 to 1024)",
           [&](const std::string &v) { options.id = static_cast<int>(vaivel::cli::whole_number("id", v, 1, vaivel::world::kMaxNodes)); }},
          {"seed", 0, "S", "a number", "the seed of the node's random choices",
           [&](const std::string &v) {
             options.seed = vaivel::cli::whole_number("seed", v, 0, ~0ull);
           }},
          {"heap-events", 0, "", "", "report the kernel heap in use whenever it changes",
           [&](const std::string &) { options.heap_events = true; }},
          {"signals", 0, "", "", "report pin levels, serial frames, converter samples and task\nswitches (for waveform views)",
           [&](const std::string &) { options.signals = true; }},
      },
      "",
      0,
      0,
      "exit status: 0 the coordinator said quit or closed the line; 2 bad options,\n"
      "standard output a terminal, or a request it could not serve.",
  };
  vaivel::cli::parse_or_exit(command, argc, argv);
  vaivel::cli::refuse_terminal_output(program, "vaivel-sim");
  // A Ctrl-C reaches the whole process group: the coordinator ends the run
  // and then tells each node to quit, so a node does not die under it.
  std::signal(SIGINT, SIG_IGN);
  // A firmware loop without a simulation point stops the run, named.
  start_sim_point_watchdog("node " + std::to_string(options.id), sim_point_watchdog_seconds());
  // The protocol keeps the original standard output; stray prints of the
  // models go to standard error.
  int proto_out = ::dup(1);
  if (proto_out < 0 || ::dup2(2, 1) < 0) {
    std::perror("vaivel-node");
    return 2;
  }
  Channel channel(0, proto_out);
  try {
    Node node(options);
    return serve(channel, node);
  } catch (const std::exception &e) {
    try {
      channel.send(msg::Error{e.what()});
      channel.flush();
    } catch (const std::exception &) {
    }
    std::fprintf(stderr, "vaivel-node %d: %s\n", options.id, e.what());
    return 2;
  }
}
