// SPDX-License-Identifier: MIT
#include "html_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json.h"
#include "report.h"
#include "session.h"

namespace vaivel::world {

namespace {

// Escapes text for HTML, both between tags and inside a quoted attribute. Control bytes other than
// newline and tab come out visible, so byte 0x1B becomes the four characters \x1B, while newlines
// survive for the <pre> block.
std::string html(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  // The loop variable must be unsigned: where char is signed, a UTF-8 byte such as 0xE2 would be
  // negative, pass the test for c < 0x20 and be printed as an escape instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (c < 0x20 && c != '\n' && c != '\t') {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02X", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// A JSON string literal that is safe inside a <script> element: no "<"
// that could close it.
std::string js_string(const std::string &s) {
  std::string e = json_escape(s);
  std::string out = "\"";
  for (char c : e) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Takes nanoseconds and gives seconds with six decimals, rounding anything below a microsecond:
// 1500000000 becomes "1.500000".
std::string seconds(Time t) {
  char b[40];
  std::snprintf(b, sizeof b, "%.6f", static_cast<double>(t) / 1e9);
  return b;
}

// The class names here are those the script sets on its SVG elements (band s0 to s5, tick, marker,
// cursor) and must change together with it. #timelines is positioned so that the script can place
// #tip relative to it, and the tip ignores the pointer so that it cannot trigger the timeline's
// mouseleave. The band colours are repeated in the legend that write() builds.
const char kStyle[] = R"(
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.1em; margin-top: 1.6em; }
h3 { font-size: 0.95em; margin: 0.8em 0 0.2em; font-weight: 600; }
table { border-collapse: collapse; font-size: 0.9em; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; }
th { background: #eee; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.met { color: #2e7d32; } .unmet { color: #c62828; font-weight: 600; }
#timelines { position: relative; max-width: 1100px; }
svg.timeline { width: 100%; height: 72px; background: #fff; border: 1px solid #ddd; display: block; }
svg.axis { width: 100%; height: 22px; display: block; }
svg.axis text { font-size: 11px; fill: #555; }
svg.axis line { stroke: #999; }
rect.band.s1 { fill: #e53935; } rect.band.s2 { fill: #fb8c00; } rect.band.s3 { fill: #43a047; }
rect.band.s4 { fill: #1e88e5; } rect.band.s5 { fill: #37474f; } rect.band.s0 { fill: #bdbdbd; }
line.tick.tx { stroke: #6a1b9a; stroke-width: 1.5; } line.tick.rx { stroke: #00838f; stroke-width: 1.5; }
line.console { stroke: #9e9e9e; stroke-width: 0.5; }
path.marker.tilt { fill: #ffeb3b; stroke: #222; stroke-width: 1; }
path.marker.stimulus { stroke: #d50000; stroke-width: 2.2; fill: none; }
line.cursor { stroke: #000; stroke-width: 0.8; stroke-dasharray: 2 2; }
.legend span { display: inline-block; margin-right: 1em; font-size: 0.85em; }
.legend i { display: inline-block; width: 1em; height: 0.8em; margin-right: 0.3em; vertical-align: -0.05em; }
#tip { position: absolute; display: none; pointer-events: none; background: #fffde7; border: 1px solid #999;
       padding: 0.3em 0.5em; font: 12px monospace; white-space: pre; max-width: 60em; overflow: hidden;
       box-shadow: 2px 2px 4px rgba(0,0,0,0.2); z-index: 2; }
pre { background: #fff; border: 1px solid #ddd; padding: 0.6em; font-size: 0.85em; overflow-x: auto; }
)";

// Reads the JSON that write_data() left in #run-data. Times scale to 1000 units: 2.5 s of a 10 s
// run lands at x = 250, and that run gets a 1 s axis step, as 0.5 s would need 20 divisions and
// the limit is 14. One lit LED gives its position as the state ("0100" is 2), none gives 5,
// several give 0. The hover lookup is a binary search, so each node's records must arrive in time
// order. Success sets data-rendered on the body; errors are collected in data-errors. The text
// must not contain a closing script tag, nor a parenthesis followed by a double quote, which ends
// the raw string.
const char kScript[] = R"(
(function () {
  var errors = [];
  function fail(message) {
    errors.push(String(message));
    document.body.setAttribute('data-errors', errors.join(' | '));
  }
  window.addEventListener('error', function (e) { fail(e.message); });
  try {
    var data = JSON.parse(document.getElementById('run-data').textContent);
    // The run's records, each [node, kind, t, ...] in the order they came,
    // sorted out to their nodes: LED patterns, console lines and marks.
    var byId = {};
    data.nodes.forEach(function (n) { n.leds = []; n.console = []; n.marks = []; byId[n.id] = n; });
    data.events.forEach(function (e) {
      var n = byId[e[0]];
      if (!n) return;
      if (e[1] === 'l') n.leds.push([e[2], e[3]]);
      else if (e[1] === 'c') n.console.push([e[2], e[3]]);
      else n.marks.push([e[2], e[3], e[4]]);
    });
    var NS = 'http://www.w3.org/2000/svg';
    var W = 1000, H = 72;
    var x = function (t) { return t / data.duration * W; };
    var el = function (name, attrs, parent) {
      var e = document.createElementNS(NS, name);
      for (var k in attrs) e.setAttribute(k, attrs[k]);
      if (parent) parent.appendChild(e);
      return e;
    };
    var title = function (e, text) { el('title', {}, e).textContent = text; };
    var secs = function (t) { return (t / 1e9).toFixed(6) + ' s'; };
    var stateOf = function (p) {
      var lit = [];
      for (var i = 0; i < 4; i++) if (p.charAt(i) === '1') lit.push(i + 1);
      if (lit.length === 0) return 5;
      return lit.length === 1 ? lit[0] : 0;
    };
    var glyphs = function (p) { return p.replace(/1/g, '\u25cf').replace(/0/g, '\u25cb'); };
    // The last index of `list` (pairs [t, ...]) with a time at or before t.
    var before = function (list, t) {
      var lo = 0, hi = list.length;
      while (lo < hi) { var mid = (lo + hi) >> 1; if (list[mid][0] <= t) lo = mid + 1; else hi = mid; }
      return lo - 1;
    };
    var box = document.getElementById('timelines');
    var tip = document.getElementById('tip');

    // The time axis, in whole steps of a round size.
    var axis = el('svg', {'class': 'axis', viewBox: '0 0 ' + W + ' 22', preserveAspectRatio: 'none'});
    var span = data.duration / 1e9, step = 1;
    [0.001, 0.01, 0.1, 0.5, 1, 2, 5, 10, 30, 60, 300, 600, 1800, 3600, 7200, 21600].some(function (s) {
      step = s; return span / s <= 14;
    });
    for (var s = 0; s <= span + 1e-9; s += step) {
      var px = x(s * 1e9);
      el('line', {x1: px, x2: px, y1: 0, y2: 6}, axis);
      var label = el('text', {x: Math.min(px + 2, W - 40), y: 17}, axis);
      label.textContent = (step < 1 ? s.toFixed(3) : String(Math.round(s))) + ' s';
    }
    box.appendChild(axis);

    data.nodes.forEach(function (n) {
      var div = document.createElement('div');
      div.className = 'node';
      var h = document.createElement('h3');
      h.textContent = 'node ' + n.id + ' (group ' + n.tag + ')';
      div.appendChild(h);
      var svg = el('svg', {'class': 'timeline', 'data-node': n.id, viewBox: '0 0 ' + W + ' ' + H,
                           preserveAspectRatio: 'none'});
      var bands = el('g', {'class': 'bands'}, svg);
      n.leds.forEach(function (c, i) {
        var end = i + 1 < n.leds.length ? n.leds[i + 1][0] : data.duration;
        var st = stateOf(c[1]);
        var r = el('rect', {'class': 'band s' + st, x: x(c[0]), y: 22, width: Math.max(x(end) - x(c[0]), 0.4),
                            height: 26, 'data-t': c[0], 'data-pattern': c[1], 'data-state': st}, bands);
        title(r, secs(c[0]) + '  ' + glyphs(c[1]) + (st ? '  state ' + st : ''));
      });
      var lines = el('g', {'class': 'console-lines'}, svg);
      n.console.forEach(function (c) {
        el('line', {'class': 'console', x1: x(c[0]), x2: x(c[0]), y1: 49, y2: 52}, lines);
      });
      var marks = el('g', {'class': 'marks'}, svg);
      n.marks.forEach(function (m) {
        var px = x(m[0]), e;
        if (m[1] === 'tx') {
          e = el('line', {'class': 'tick tx', x1: px, x2: px, y1: 3, y2: 19}, marks);
          title(e, secs(m[0]) + '  beacon sent ' + m[2]);
        } else if (m[1] === 'rx') {
          e = el('line', {'class': 'tick rx', x1: px, x2: px, y1: 54, y2: 70}, marks);
          title(e, secs(m[0]) + '  beacon received ' + m[2]);
        } else if (m[1] === 'tilt') {
          e = el('path', {'class': 'marker tilt', d: 'M' + px + ' 30 l-6 12 h12 z'}, marks);
          title(e, secs(m[0]) + '  ' + m[2]);
        } else {
          e = el('path', {'class': 'marker stimulus', d: 'M' + (px - 5) + ' 30 l10 10 m0 -10 l-10 10'}, marks);
          title(e, secs(m[0]) + '  ' + m[2]);
        }
        e.setAttribute('data-t', m[0]);
        e.setAttribute('data-kind', m[1]);
      });
      var cursor = el('line', {'class': 'cursor', x1: -10, x2: -10, y1: 0, y2: H}, svg);
      svg.addEventListener('mousemove', function (ev) {
        var r = svg.getBoundingClientRect();
        var t = Math.max(0, Math.min(1, (ev.clientX - r.left) / r.width)) * data.duration;
        cursor.setAttribute('x1', x(t));
        cursor.setAttribute('x2', x(t));
        var led = before(n.leds, t);
        var text = 'node ' + n.id + '  ' + secs(Math.round(t)) +
                   (led >= 0 ? '  ' + glyphs(n.leds[led][1]) : '');
        var i = before(n.console, t);
        for (var k = Math.max(0, i - 3); k <= i; k++) {
          text += '\n[' + (n.console[k][0] / 1e9).toFixed(6) + '] ' + n.console[k][1];
        }
        tip.textContent = text;
        tip.style.display = 'block';
        var b = box.getBoundingClientRect();
        tip.style.left = Math.min(ev.clientX - b.left + 12, b.width - 300) + 'px';
        tip.style.top = (ev.clientY - b.top + 14) + 'px';
      });
      svg.addEventListener('mouseleave', function () {
        tip.style.display = 'none';
        cursor.setAttribute('x1', -10);
        cursor.setAttribute('x2', -10);
      });
      div.appendChild(svg);
      box.appendChild(div);
    });
    document.body.setAttribute('data-rendered', 'ok');
  } catch (e) {
    fail(e && e.message ? e.message : e);
    throw e;
  }
})();
)";

}  // namespace

// Opens the page and the temporary file at once, so a bad path shows up before the run's records
// are collected. Failure does not throw: it leaves a message in error_, and write() later returns
// false.
HtmlReport::HtmlReport(const std::string &path, std::vector<std::pair<std::string, std::string>> settings,
                       const std::vector<NodeSetup> &nodes, Time duration)
    : path_(path),
      out_(path, std::ios::binary | std::ios::trunc),
      spool_(std::tmpfile()),
      settings_(std::move(settings)),
      duration_(duration) {
  if (!out_) {
    error_ = "cannot write the report '" + path + "': " + std::strerror(errno);
  } else if (spool_ == nullptr) {
    error_ = "cannot make a temporary file for the report: " + std::string(std::strerror(errno));
  }
  // Every node has to be entered here, because leds() and event() drop whatever names a node that
  // is not in nodes_.
  for (const NodeSetup &n : nodes) {
    NodeData d;
    d.id = n.id;
    d.tag = n.tag;
    nodes_[n.id] = std::move(d);
  }
}

HtmlReport::~HtmlReport() {
  // Closing a file made by tmpfile() also deletes it. The pointer is null when the constructor
  // could not make one.
  if (spool_ != nullptr) std::fclose(spool_);
}

// Appends one JSON array to the temporary file, so a long run does not pile up in memory. Write
// errors are not checked here: they stick to the stream, and write_data() looks for them once at
// the end.
void HtmlReport::record(const std::string &r) {
  if (spool_ == nullptr) return;
  // The comma goes before every record but the first, so the file is at all times a valid inside
  // of a JSON array, with no trailing comma to remove.
  if (records_ > 0) std::fputc(',', spool_);
  std::fputs(r.c_str(), spool_);
  ++records_;
}

// Writes the node's pattern at time 0, once. It is held back until a later change or the end of
// the run, because until then another change at 0 may still replace it. For node 3 with "1000" set
// at 0 and "0100" at 5, the records are [3,"l",0,"1000"] and then [3,"l",5,"0100"].
void HtmlReport::emit_first_pattern(NodeData &d) {
  if (d.first_emitted) return;
  d.first_emitted = true;
  record("[" + std::to_string(d.id) + ",\"l\",0," + js_string(d.first_pattern) + "]");
}

void HtmlReport::leds(const LedChange &c) {
  auto it = nodes_.find(c.node);
  if (it == nodes_.end()) return;
  NodeData &d = it->second;
  // Every node starts dark at 0; a pattern set at 0 itself replaces that.
  if (c.t == 0 && !d.first_emitted) {
    // With several changes at time 0 the last one wins, and none of them is recorded yet.
    d.first_pattern = c.pattern;
    return;
  }
  // This must come before the change itself: the page draws each band up to the start of the next
  // and searches them by time, so the record for 0 has to be first.
  emit_first_pattern(d);
  record("[" + std::to_string(c.node) + ",\"l\"," + std::to_string(c.t) + "," + js_string(c.pattern) + "]");
}

// The script treats a record whose second element is neither "l" nor "c" as a mark, and picks the
// drawing by `kind`: "tx", "rx" and "tilt" have their own shapes, any other value becomes a cross.
void HtmlReport::mark(const NodeData &d, Time t, const char *kind, const std::string &text) {
  record("[" + std::to_string(d.id) + ",\"m\"," + std::to_string(t) + "," + js_string(kind) + "," + js_string(text) +
         "]");
}

// Turns an observed event into a record for its node's timeline. Event kinds without a case below
// leave nothing on the page.
void HtmlReport::event(const Observed &o) {
  auto it = nodes_.find(o.node);
  if (it == nodes_.end()) return;
  NodeData &d = it->second;
  switch (o.ev) {
    case EventKind::Console:
      record("[" + std::to_string(d.id) + ",\"c\"," + std::to_string(o.t) + "," + js_string(o.text) + "]");
      break;
    case EventKind::BeaconTx: mark(d, o.t, "tx", o.deviceid); break;
    case EventKind::BeaconRx: mark(d, o.t, "rx", o.deviceid); break;
    case EventKind::Stimulus:
      // A tilt's end ("rest") is the tilt's own; beacons given by the
      // scenario show as received beacons.
      if (o.what == "rest" || o.what.rfind("beacon ", 0) == 0) break;
      // rfind with position 0 matches only at the start of the text, so "tilt " followed by
      // anything is drawn as a tilt, and a stimulus that merely mentions a tilt further on is not.
      // The full text is kept for the tooltip.
      mark(d, o.t, o.what.rfind("tilt ", 0) == 0 ? "tilt" : "stimulus", o.what);
      break;
    default: break;
  }
}

// Writes the page's JSON as {"duration":…,"nodes":[…],"events":[…]}, with times in nanoseconds.
// Returns false as soon as the temporary file shows an error, which leaves the JSON incomplete;
// write() then reports the failure.
bool HtmlReport::write_data() {
  // Nodes that never changed after time 0 still lack their first record and would have no band at
  // all. This appends to the temporary file, so it has to happen before the file is rewound and
  // read.
  for (auto &[id, d] : nodes_) emit_first_pattern(d);
  std::string head = "{\"duration\":" + std::to_string(duration_) + ",\"nodes\":[";
  bool first_node = true;
  for (const auto &[id, d] : nodes_) {
    head += first_node ? "" : ",";
    first_node = false;
    head += "{\"id\":" + std::to_string(id) + ",\"tag\":" + js_string(d.tag) + "}";
  }
  out_ << head << "],\"events\":[";
  // The records go from the temporary file to the page a block at a time.
  if (spool_ == nullptr || std::fflush(spool_) != 0 || std::ferror(spool_) != 0) return false;
  // rewind() clears the stream's error flag, so the flush and the check for failed writes, on a
  // full disk for example, have to come before it. The flush also makes it legal to switch this
  // stream from writing to reading.
  std::rewind(spool_);
  std::vector<char> block(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), spool_);
    if (n > 0) out_.write(block.data(), static_cast<std::streamsize>(n));
    // A short read means either the end of the file or a read error; the ferror() check after the
    // loop tells them apart.
    if (n < block.size()) break;
  }
  if (std::ferror(spool_) != 0) return false;
  out_ << "]}";
  return static_cast<bool>(out_);
}

// Builds the page up to the opening tag of the data element as one string, then lets write_data()
// stream the records after it, and closes the page. Call it once, after the last record: it closes
// the output file. When the file could not be opened it returns false and keeps the constructor's
// message in error_.
bool HtmlReport::write(const SessionResult &r) {
  if (!out_) return false;
  std::string p;
  p += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  p += "<title>vaivel run: " + html(std::to_string(nodes_.size())) + " nodes, " + html(format_duration(r.end)) +
       "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  p += "<h1>vaivel run</h1>\n<h2>Settings</h2>\n<table class=\"settings\">\n";
  // Names and values are plain text and are escaped here; the same holds for the other free text
  // in the tables below.
  for (const auto &[name, value] : settings_) p += "<tr><th>" + html(name) + "</th><td>" + html(value) + "</td></tr>\n";
  p += "</table>\n";

  p += "<h2>Timelines</h2>\n<div class=\"legend\">";
  const char *legend[][2] = {{"s1", "state 1"}, {"s2", "state 2"}, {"s3", "state 3"}, {"s4", "state 4"},
                             {"s5", "state 5 (dark)"}, {"s0", "no state"}};
  // Paired by index with the legend entries above, so both arrays need the same six entries in the
  // same order. The values are those of the rect.band rules in kStyle.
  const char *colour[] = {"#e53935", "#fb8c00", "#43a047", "#1e88e5", "#37474f", "#bdbdbd"};
  for (int i = 0; i < 6; ++i) {
    p += "<span><i style=\"background:" + std::string(colour[i]) + "\"></i>" + legend[i][1] + "</span>";
  }
  p += "<span><i style=\"background:#ffeb3b;border:1px solid #222\"></i>tilt</span>"
       "<span><i style=\"border-bottom:2px solid #d50000\"></i>other stimulus (module fault, ...)</span>"
       "<span><i style=\"border-left:2px solid #6a1b9a\"></i>beacon sent (above)</span>"
       "<span><i style=\"border-left:2px solid #00838f\"></i>beacon received (below)</span>"
       "<span><i style=\"border-left:1px solid #9e9e9e\"></i>console line (hover for the text)</span></div>\n";
  // The script looks up both ids and adds the axis and timelines to the outer element. The tip has
  // to stay inside it, since its position is computed from that element's corner.
  p += "<div id=\"timelines\"><div id=\"tip\"></div></div>\n";
  p += "<noscript><p>The timelines are drawn by the page's script.</p></noscript>\n";

  p += "<h2>Summary</h2>\n<table class=\"summary\">\n<tr><th>node</th><th>group</th><th>state</th><th>LEDs</th>"
       "<th>publications</th><th>withdrawals</th><th>adoptions</th><th>halted</th></tr>\n";
  for (const NodeReport &n : r.nodes) {
    p += "<tr data-node=\"" + std::to_string(n.id) + "\"><td>n" + std::to_string(n.id) + "</td><td>" + html(n.tag) +
         "</td><td class=\"num\">" + std::to_string(n.state) + "</td><td>" + html(led_glyphs(n.pattern)) +
         "</td><td class=\"num\">" + std::to_string(n.publications) + "</td><td class=\"num\">" +
         std::to_string(n.withdrawals) + "</td><td class=\"num\">" + std::to_string(n.adoptions) + "</td><td>" +
         (n.halted ? "halted " + html(n.where) : "no") + "</td></tr>\n";
  }
  p += "</table>\n<h3>Local changes and the peers that showed them</h3>\n<table class=\"changes\">\n"
       "<tr><th>time (s)</th><th>node</th><th>state</th><th>peers</th></tr>\n";
  // One row per local change, its peers joined in a single cell. For each peer "already" takes
  // precedence, then the latency with a plus sign if it showed the change, and otherwise "never",
  // as in "n2 already, n4 never".
  for (const LocalChange &c : r.changes) {
    std::string peers;
    for (const PeerShowing &s : c.peers) {
      peers += (peers.empty() ? "" : ", ") + std::string("n") + std::to_string(s.node) + " " +
               (s.already ? "already" : s.showed ? "+" + format_duration(s.latency) : "never");
    }
    p += "<tr><td class=\"num\">" + seconds(c.t) + "</td><td>n" + std::to_string(c.node) + "</td><td class=\"num\">" +
         std::to_string(c.state) + "</td><td>" + html(peers) + "</td></tr>\n";
  }
  p += "</table>\n<h3>Network</h3>\n<table class=\"network\">\n";
  const std::pair<const char *, std::uint64_t> net[] = {
      {"broadcasts", r.network.broadcasts}, {"deliveries", r.network.delivered},
      {"lost", r.network.lost},             {"duplicated", r.network.duplicated},
      {"cut by partitions", r.network.partitioned}, {"before the receiver powered up", r.network.unpowered}};
  for (const auto &[name, count] : net) {
    p += "<tr><th>" + std::string(name) + "</th><td class=\"num\">" + std::to_string(count) + "</td></tr>\n";
  }
  p += "</table>\n";
  // A run without expectations gets no such section, rather than an empty table.
  if (!r.expectations.empty()) {
    p += "<h3>Expectations</h3>\n<table class=\"expectations\">\n";
    for (const ExpectationResult &e : r.expectations) {
      // Each literal closes the class attribute and supplies the cell's text too, giving
      // class="met">met or class="unmet">NOT met.
      p += "<tr><td class=\"" + std::string(e.met ? "met\">met" : "unmet\">NOT met") + "</td><td>" +
           html(e.expectation.source) + "</td><td>" + html(e.detail) + "</td></tr>\n";
    }
    p += "</table>\n";
  }
  p += "<h3>As printed</h3>\n<pre>" + html(r.summary) + "</pre>\n";
  // The type keeps the browser from running the content as a script. The element stays open here:
  // write_data() fills it, and the closing tag follows below. It must come before the page's own
  // script, which looks it up as soon as it runs.
  p += "<script type=\"application/json\" id=\"run-data\">";
  out_ << p;
  const bool data_written = write_data();
  // Written even when write_data() failed, so that the tables above still stand in a properly
  // closed page.
  out_ << "</script>\n<script>" << kScript << "</script>\n</body>\n</html>\n";
  // Closing flushes what is still buffered, and a failure there shows only in the stream's state,
  // so the check has to come after it.
  out_.close();
  if (!data_written || !out_) {
    error_ = "writing the report '" + path_ + "' failed";
    return false;
  }
  return true;
}

}  // namespace vaivel::world
