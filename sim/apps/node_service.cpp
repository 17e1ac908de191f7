// The node's side of the pipe protocol (sim/world/wire.h): requests from the
// coordinator carried out on one Node, its events and answers sent back.
#include "node_service.h"

#include <exception>
#include <string>

#include "wifly_module.h"

namespace vaivel::sim {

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

// What a node tells after each request that runs it.
Encoder done(Node &node, Time now, const std::string &where) {
  Encoder e(Msg::Done);
  e.u64(now)
      .str(node.led_pattern())
      .i32(node.deviceid_state())
      .str(node.module_deviceid())
      .u8(node.halted() ? 1 : 0)
      .str(where)
      .u64(node.module().earliest_broadcast());
  return e;
}

}  // namespace

int serve(Channel &channel, Node &node) {
  node.on_event([&](const NodeEvent &e) {
    channel.send(Encoder(Msg::Event)
                     .u64(e.t)
                     .str(e.ev)
                     .str(e.to_json())
                     .str(e.ev == "stimulus" ? e.what : e.text)
                     .str(e.pattern)
                     .i32(e.port)
                     .str(e.dir)
                     .str(e.data)
                     .str(e.deviceid)
                     .bytes(e.packet)
                     .str(e.name)
                     .u64(e.size)
                     .u64(e.used));
  });
  channel.send(Encoder(Msg::Hello).str(node.tag()));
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
          channel.send(done(node, node.now(), r.reason == StopReason::TimeLimit ? std::string() : r.where));
          channel.flush();
          break;
        }
        case Msg::Finish: {
          node.finish();
          channel.send(done(node, node.now(), ""));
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


}  // namespace vaivel::sim
