// SPDX-License-Identifier: MIT
// The node's side of the pipe protocol (sim/world/wire.h): requests from the
// coordinator carried out on one Node, its events and answers sent back.
#include "node_service.h"

#include <exception>
#include <string>

#include "wifly_module.h"

namespace vaivel::sim {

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

// What a node tells after each request that runs it.
msg::Done done(Node &node, const std::string &where) {
  msg::Done d;
  d.now = node.now();
  d.pattern = node.led_pattern();
  d.deviceid_state = node.deviceid_state();
  d.deviceid = node.module_deviceid();
  d.halted = node.halted();
  d.where = where;
  d.next_broadcast = node.module().earliest_broadcast();
  d.held_since = node.held_since();
  return d;
}

}  // namespace

int serve(Channel &channel, Node &node) {
  node.on_event([&](const NodeEvent &e) { channel.send(msg::Event{e}); });
  channel.send(msg::Hello{node.tag()});
  // After the greeting: the first signals (the pins as they stand) go with
  // the first step.
  if (node.options().signals) node.on_signal([&](const NodeSignal &s) { channel.send(msg::Signal{s}); });
  channel.flush();
  // Why the firmware stopped for good, once it has: the answer to the
  // finish says it again, so the world's last word on the node keeps it.
  std::string halted_where;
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
          RunResult r = node.run_step(decode<msg::Run>(*frame).horizon);
          if (r.reason == StopReason::Halted) halted_where = r.where;
          channel.send(done(node, r.reason == StopReason::TimeLimit ? std::string() : r.where));
          channel.flush();
          break;
        }
        case Msg::Finish: {
          decode<msg::Finish>(*frame);
          node.finish();
          channel.send(done(node, node.halted() ? halted_where : std::string()));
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

}  // namespace vaivel::sim
