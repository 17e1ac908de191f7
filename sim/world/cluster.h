// SPDX-License-Identifier: MIT
// The processes one world is spread over (the ranks of an MPI job): the
// first, rank 0, coordinates; every rank runs a share of the node
// processes on its own machine. The world talks between ranks only through
// the two collective operations below, each called by every rank in the
// same order; what crosses is opaque bytes (wire frames, sim/world/wire.h).
//
// A world without a cluster runs every node on this machine, as a single
// rank would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vaivel::world {

class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;
  // Rank 0's `blob` reaches every rank (in place).
  virtual void broadcast(std::string &blob) = 0;
  // Every rank's `mine` reaches rank 0, in rank order (rank 0's own first);
  // the other ranks get nothing back.
  virtual std::vector<std::string> gather(const std::string &mine) = 0;
  // Ends every rank at once, with `status`: for a rank that cannot go on
  // while the others would wait for it in a collective.
  [[noreturn]] virtual void abort(int status) = 0;

  // The rank that runs node `index` (0-based) of `count`: ranks take
  // consecutive shares of the nodes, as even as they divide.
  static int owner(std::size_t index, std::size_t count, int ranks) {
    return static_cast<int>(index * static_cast<std::size_t>(ranks) / count);
  }
};

}  // namespace vaivel::world
