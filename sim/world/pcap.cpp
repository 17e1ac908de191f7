/*
 * Wraps broadcast payloads in network frames and writes them to capture files in time order. A
 * send event goes straight to the air file and is remembered as its sender's last broadcast; the
 * packet events that follow look it up there and queue one arrival for each delivery. Arrivals can
 * lie in the future, so they wait in a heap ordered by time until a later event, or the final
 * close, shows that nothing earlier can come. Write failures are kept as flags and reported on
 * closing.
 */
#include "pcap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vaivel::world {

namespace {

// This magic tells readers that the second half of a stamp is in nanoseconds, which is why frame()
// writes t % kSec unscaled.
constexpr std::uint32_t kMagicNanoseconds = 0xa1b23c4d;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::uint32_t kSnapLength = 65535;

void put16(std::vector<std::uint8_t> &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The pcap headers are little-endian, while the fields inside a frame are in network order and go
// through put16().
void put32le(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The module's addresses of node `n` (see pcap.h).
void put_mac(std::vector<std::uint8_t> &b, int n) {
  // The node number is split into two bytes: node 258 ends in 01:02 here and in 1.2 in its IP
  // address.
  const std::uint8_t mac[] = {0x02, 0x56, 0x56, 0x4c, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  b.insert(b.end(), mac, mac + 6);
}
void put_ip(std::vector<std::uint8_t> &b, int n) {
  const std::uint8_t ip[] = {10, 86, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  b.insert(b.end(), ip, ip + 4);
}

}  // namespace

std::vector<std::uint8_t> beacon_frame(int from, std::uint16_t ip_id, const std::vector<std::uint8_t> &payload) {
  std::vector<std::uint8_t> f;
  f.reserve(42 + payload.size());
  // Ethernet II: broadcast destination, the module's source, IPv4.
  for (int i = 0; i < 6; ++i) f.push_back(0xff);
  put_mac(f, from);
  put16(f, 0x0800);
  // IPv4: version 4, 20-byte header, no options, don't fragment, TTL 64, UDP.
  const std::size_t ip = f.size();
  f.push_back(0x45);
  f.push_back(0x00);
  put16(f, static_cast<std::uint16_t>(20 + 8 + payload.size()));
  put16(f, ip_id);
  put16(f, 0x4000);
  f.push_back(64);
  f.push_back(17);
  // Has to be zero while the header is summed; the result is patched in at offset 10.
  put16(f, 0);  // checksum, below
  put_ip(f, from);
  const std::uint8_t broadcast[] = {10, 86, 255, 255};
  f.insert(f.end(), broadcast, broadcast + 4);
  // One's complement sum of the header's ten 16-bit words. Carries are folded back until none is
  // left: 0x2A3F1 becomes 0xA3F1 + 2 = 0xA3F3, and its complement 0x5C0C is stored.
  std::uint32_t sum = 0;
  for (std::size_t i = ip; i < ip + 20; i += 2) sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  f[ip + 10] = static_cast<std::uint8_t>(check >> 8);
  f[ip + 11] = static_cast<std::uint8_t>(check);
  // UDP: the module's broadcast port both ways; no checksum (0, allowed on IPv4).
  put16(f, kBeaconUdpPort);
  put16(f, kBeaconUdpPort);
  put16(f, static_cast<std::uint16_t>(8 + payload.size()));
  put16(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

PcapFile::PcapFile(const std::string &path) : file_(std::fopen(path.c_str(), "wb")) {
  if (!file_) return;
  std::uint8_t h[24];
  put32le(h, kMagicNanoseconds);
  h[4] = 2;  // version 2.4, little-endian like the magic
  h[5] = 0;
  h[6] = 4;
  h[7] = 0;
  put32le(h + 8, 0);   // time zone
  put32le(h + 12, 0);  // accuracy
  put32le(h + 16, kSnapLength);
  put32le(h + 20, kLinkEthernet);
  ok_ = std::fwrite(h, sizeof h, 1, file_) == 1;
}

PcapFile::~PcapFile() { close(); }

void PcapFile::frame(Time t, int from, const std::vector<std::uint8_t> &payload) {
  if (!file_) return;
  // The identification counts from 0 per sender within this file and wraps after 65535. A
  // receiver's file numbers just what arrived there, so its numbers can differ from the air
  // file's.
  std::vector<std::uint8_t> f = beacon_frame(from, ip_ids_[from]++, payload);
  std::uint8_t h[16];
  put32le(h, static_cast<std::uint32_t>(t / kSec));
  put32le(h + 4, static_cast<std::uint32_t>(t % kSec));
  put32le(h + 8, static_cast<std::uint32_t>(f.size()));
  put32le(h + 12, static_cast<std::uint32_t>(f.size()));
  if (std::fwrite(h, sizeof h, 1, file_) != 1 || std::fwrite(f.data(), f.size(), 1, file_) != 1) ok_ = false;
}

bool PcapFile::close() {
  if (!file_) return ok_;
  // fclose() writes out what is still buffered, so a full disk may show up first here. Clearing
  // file_ makes a second close, such as the destructor's, return the same result.
  if (std::fclose(file_) != 0) ok_ = false;
  file_ = nullptr;
  return ok_;
}

PcapWriter::PcapWriter(const std::string &air, const std::string &per_node_dir, int nodes) {
  if (!air.empty()) {
    air_ = std::make_unique<PcapFile>(air);
    if (!air_->ok()) error_ = "cannot write the capture '" + air + "': " + std::strerror(errno);
  }
  if (!per_node_dir.empty() && error_.empty()) {
    // A folder that already exists is fine; the files in it are truncated one by one below.
    if (::mkdir(per_node_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      error_ = "cannot make the capture folder '" + per_node_dir + "': " + std::strerror(errno);
      return;
    }
    for (int n = 1; n <= nodes; ++n) {
      std::string path = per_node_dir + "/n" + std::to_string(n) + ".pcap";
      receivers_.push_back(std::make_unique<PcapFile>(path));
      receiver_paths_.push_back(path);
      if (!receivers_.back()->ok()) {
        error_ = "cannot write the capture '" + path + "': " + std::strerror(errno);
        return;
      }
    }
  }
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::release(Time upto) {
  while (!pending_.empty() && pending_.top().at <= upto) {
    const Arrival &a = pending_.top();
    // The reference into the heap is valid until pop(), so the frame is written first.
    receivers_[static_cast<std::size_t>(a.to - 1)]->frame(a.at, a.from, *a.payload);
    pending_.pop();
  }
}

void PcapWriter::event(const Observed &o) {
  // Events come in time order, and a packet arrives after it was sent: every
  // arrival up to this event's time is final.
  release(o.t);
  if (o.ev == EventKind::BeaconTx) {
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(o.packet);
    if (air_) air_->frame(o.t, o.node, *payload);
    last_[o.node] = std::move(payload);
  } else if (o.ev == EventKind::Packet && !receivers_.empty()) {
    if (o.fate != Fate::Delivered && o.fate != Fate::Duplicate) return;
    auto it = last_.find(o.node);
    if (it == last_.end() || o.to < 1 || o.to > static_cast<int>(receivers_.size())) return;
    // Arrivals at the same time leave the heap in the order they were queued, thanks to order_.
    // The payload is shared, not copied, between the receivers of one broadcast.
    pending_.push(Arrival{o.arrival, order_++, o.node, o.to, it->second});
  }
}

bool PcapWriter::close() {
  // Nothing more can arrive, so the whole queue is written before the files close.
  release(kNever);
  bool ok = true;
  if (air_ && !air_->close()) {
    ok = false;
    if (error_.empty()) error_ = "writing a capture failed";
  }
  for (std::size_t i = 0; i < receivers_.size(); ++i) {
    if (!receivers_[i]->close()) {
      ok = false;
      if (error_.empty()) error_ = "writing the capture '" + receiver_paths_[i] + "' failed";
    }
  }
  return ok;
}

}  // namespace vaivel::world
