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
using vaivel::world::Decoder;
using vaivel::world::Encoder;
using vaivel::world::Msg;

namespace {

Axis axis_of(std::uint8_t c) {
  switch (c) {
    case 'x': return Axis::X;
    case 'y': return Axis::Y;
    default: return Axis::Z;
  }
}

int serve(Channel &channel, Node &node) {
  node.on_event([&](const NodeEvent &e) {
    channel.send(Encoder(Msg::Event)
                     .u64(e.t)
                     .u8(static_cast<std::uint8_t>(e.ev))
                     .str(e.to_json())
                     .str(e.ev == EventKind::Stimulus ? e.what : e.text)
                     .str(e.pattern)
                     .i32(e.port)
                     .str(e.dir)
                     .str(e.data)
                     .str(e.deviceid)
                     .bytes(e.packet));
  });
  channel.send(Encoder(Msg::Hello).str(Node::group_tag()));
  channel.flush();
  while (auto frame = channel.receive()) {
    Decoder d(frame->payload);
    try {
      switch (frame->type) {
        case Msg::Tilt: {
          Time at = d.u64();
          Axis axis = axis_of(d.u8());
          double g = d.f64();
          node.tilt(at, axis, g, d.u64());
          break;
        }
        case Msg::Accel: {
          Time at = d.u64();
          double x = d.f64(), y = d.f64();
          node.set_acceleration(at, x, y, d.f64());
          break;
        }
        case Msg::Fault: {
          Time at = d.u64();
          std::string name = d.str();
          bool on = d.u8() != 0;
          node.module_fault(at, name, on, d.f64());
          break;
        }
        case Msg::Reboot: node.module_reboot(d.u64()); break;
        case Msg::Packet: {
          Time at = d.u64();
          node.receive_packet(at, d.bytes());
          break;
        }
        case Msg::Beacon: {
          Time at = d.u64();
          node.receive_beacon(at, d.str());
          break;
        }
        case Msg::Run: {
          RunResult r = node.run_until(d.u64());
          channel.send(Encoder(Msg::Done)
                           .u64(node.now())
                           .str(node.led_pattern())
                           .i32(node.deviceid_state())
                           .str(node.module_deviceid())
                           .u8(node.halted() ? 1 : 0)
                           .str(r.reason == StopReason::TimeLimit ? std::string() : r.where)
                           .u64(node.module().next_broadcast()));
          channel.flush();
          break;
        }
        case Msg::Quit: return 0;
        default:
          channel.send(Encoder(Msg::Error).str("unknown request " + std::to_string(static_cast<int>(frame->type))));
          channel.flush();
          return 2;
      }
    } catch (const std::exception &e) {
      channel.send(Encoder(Msg::Error).str(e.what()));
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
      channel.send(Encoder(Msg::Error).str(e.what()));
      channel.flush();
    } catch (const std::exception &) {
    }
    std::fprintf(stderr, "vaivel-node %d: %s\n", options.id, e.what());
    return 2;
  }
}
