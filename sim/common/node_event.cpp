/*
 * Writes a node event as one JSON line: to_json() puts t and ev first, then write_fields() adds
 * what the kind uses. A caller that needs other leading members can call write_fields() on its own
 * object. Members appear in call order, so reordering a chain changes the trace.
 */
#include "node_event.h"

#include "json.h"

namespace vaivel::sim {

void NodeEvent::write_fields(JsonObject &j) const {
  switch (ev) {
    case EventKind::Console: j.str("text", text); break;
    case EventKind::Leds: j.str("pattern", pattern); break;
    case EventKind::Uart: j.num("port", port).str("dir", dir).str("data", data); break;
    case EventKind::UartConfig:
      j.num("port", port).real("baud", baud).num("dll", dll).num("dlm", dlm).num("fdr", fdr).num("lcr", lcr);
      break;
    case EventKind::Module: j.str("mode", mode).str("deviceid", deviceid).num("interval", interval); break;
    // The packet bytes stay out of the JSON.
    case EventKind::BeaconTx: j.str("deviceid", deviceid); break;
    case EventKind::BeaconRx: j.str("deviceid", deviceid).boolean("passed", passed); break;
    case EventKind::Stimulus: j.str("what", what); break;
    case EventKind::Stack: j.str("name", name).num("size", size).num("used", used); break;
    case EventKind::StackOverflow: j.str("name", name).num("size", size); break;
    case EventKind::Heap: j.num("used", used).num("size", size); break;
    // These kinds have no fields in NodeEvent. Naming them instead of using a default lets
    // compilers warn when a new kind is unhandled.
    case EventKind::Packet:
    case EventKind::Network: break;
  }
}

std::string NodeEvent::to_json() const {
  JsonObject j;
  j.num("t", t).str("ev", event_name(ev));
  write_fields(j);
  return j.text();
}

}  // namespace vaivel::sim
