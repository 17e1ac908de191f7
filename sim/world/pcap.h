// Packet captures of a run, for Wireshark and tshark.
//
// Every broadcast a module sends is written as an Ethernet II / IPv4 / UDP
// frame carrying the module's 110-byte packet as its payload, stamped with
// the virtual time in nanoseconds (the pcap format with nanosecond stamps,
// link type Ethernet).
//
// Addresses (the modules have none in the simulation; these make the
// capture readable, one sender a node):
//   node N's module   MAC 02:56:56:4c:HH:LL, IP 10.86.HH.LL (HH:LL = N)
//   destination       MAC ff:ff:ff:ff:ff:ff, IP 10.86.255.255
//   UDP               source and destination port 55555, the module's
//                     broadcast port
//
// Two views of the same packets:
//   the air (PcapWriter::air)   each broadcast once, at the time it left its
//                               module;
//   a receiver (per_node)       what reached that node's module, at its
//                               arrival: a packet the network lost or cut
//                               off by a partition is missing there, a
//                               duplicate is there twice, and the delay is
//                               the arrival less the air's time stamp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "world.h"

namespace vaivel::world {

constexpr std::uint16_t kBeaconUdpPort = 55555;

// One capture file. Frames must be added in time order.
class PcapFile {
 public:
  // Opens (truncates) `path` and writes the file header; ok() says whether
  // it could.
  explicit PcapFile(const std::string &path);
  ~PcapFile();
  PcapFile(const PcapFile &) = delete;
  PcapFile &operator=(const PcapFile &) = delete;

  bool ok() const { return ok_; }
  // One broadcast of node `from` carrying `payload`, stamped `t` (ns).
  void frame(Time t, int from, const std::vector<std::uint8_t> &payload);
  // Flushes and closes; false when any write failed.
  bool close();

 private:
  std::FILE *file_ = nullptr;
  bool ok_ = false;
  std::map<int, std::uint16_t> ip_ids_;  // IPv4 identification, per sender
};

// The frame for a broadcast of node `from` (exposed for tests).
std::vector<std::uint8_t> beacon_frame(int from, std::uint16_t ip_id, const std::vector<std::uint8_t> &payload);

// Writes the captures of a run from its events (World::on_event order).
class PcapWriter {
 public:
  // `air`: the file of every broadcast, or empty; `per_node_dir`: a folder
  // (made if missing) for nN.pcap of every receiver, or empty.
  PcapWriter(const std::string &air, const std::string &per_node_dir, int nodes);
  ~PcapWriter();

  // Nothing could be opened: says which file.
  const std::string &error() const { return error_; }
  void event(const Observed &o);
  // Writes what is still held back and closes the files; false when a
  // write failed (error() says which).
  bool close();

 private:
  struct Arrival {
    Time at;
    std::uint64_t order;
    int from, to;
    std::shared_ptr<const std::vector<std::uint8_t>> payload;
    bool operator>(const Arrival &o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  void release(Time upto);

  std::unique_ptr<PcapFile> air_;
  std::vector<std::unique_ptr<PcapFile>> receivers_;  // index node - 1
  std::vector<std::string> receiver_paths_;
  std::string error_;
  // The last broadcast of each sender: the packet events that follow it at
  // the same time are its deliveries.
  std::map<int, std::shared_ptr<const std::vector<std::uint8_t>>> last_;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> pending_;
  std::uint64_t order_ = 0;
};

}  // namespace vaivel::world
