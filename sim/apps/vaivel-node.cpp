// One node of the world: the firmware of one group on its virtual board, in
// a process of its own (the chip, the kernel and the firmware's globals are
// per process), driven by the coordinator over the pipe protocol of
// sim/world/wire.h on standard input and output.
//
// Usage: vaivel-node-TAG --id N --seed S
// Anything the models print goes to standard error, never into the protocol.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

#include "node.h"
#include "wifly_module.h"
#include "wire.h"

using namespace vaivel::sim;
using vaivel::world::Channel;
using vaivel::world::decode;
using vaivel::world::Msg;
namespace msg = vaivel::world::msg;

namespace {

Axis axis_of(std::uint8_t c) {
  switch (c) {
    case 'x': return Axis::X;
    case 'y': return Axis::Y;
    default: return Axis::Z;
  }
}

int serve(Channel &channel, Node &node) {
  node.on_event([&](const NodeEvent &e) { channel.send(msg::Event{e}); });
  channel.send(msg::Hello{Node::group_tag()});
  channel.flush();
  while (auto frame = channel.receive()) {
    try {
      switch (frame->type) {
        case Msg::Tilt: {
          auto m = decode<msg::Tilt>(*frame);
          node.tilt(m.at, axis_of(m.axis), m.g, m.hold);
          break;
        }
        case Msg::Accel: {
          auto m = decode<msg::Accel>(*frame);
          node.set_acceleration(m.at, m.x, m.y, m.z);
          break;
        }
        case Msg::Fault: {
          auto m = decode<msg::Fault>(*frame);
          node.module_fault(m.at, m.name, m.on, m.param);
          break;
        }
        case Msg::Reboot: node.module_reboot(decode<msg::Reboot>(*frame).at); break;
        case Msg::Packet: {
          auto m = decode<msg::Packet>(*frame);
          node.receive_packet(m.at, std::move(m.bytes));
          break;
        }
        case Msg::Beacon: {
          auto m = decode<msg::Beacon>(*frame);
          node.receive_beacon(m.at, m.deviceid);
          break;
        }
        case Msg::Run: {
          RunResult r = node.run_until(decode<msg::Run>(*frame).horizon);
          msg::Done done;
          done.now = node.now();
          done.pattern = node.led_pattern();
          done.deviceid_state = node.deviceid_state();
          done.deviceid = node.module_deviceid();
          done.halted = node.halted();
          done.where = r.reason == StopReason::TimeLimit ? std::string() : r.where;
          done.next_broadcast = node.module().next_broadcast();
          channel.send(done);
          channel.flush();
          break;
        }
        case Msg::Quit: decode<msg::Quit>(*frame); return 0;
        default:
          channel.send(msg::Error{"unknown request " + std::to_string(static_cast<int>(frame->type))});
          channel.flush();
          return 2;
      }
    } catch (const std::exception &e) {
      channel.send(msg::Error{e.what()});
      channel.flush();
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Node::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--id") {
      options.id = std::atoi(argv[i + 1]);
    } else if (opt == "--seed") {
      options.seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "vaivel-node: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  // A Ctrl-C reaches the whole process group: the coordinator ends the run
  // and then tells each node to quit, so a node does not die under it.
  std::signal(SIGINT, SIG_IGN);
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
