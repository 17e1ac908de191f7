// SPDX-License-Identifier: MIT
// The world's Cluster over MPI: the ranks of the job started by mpirun,
// on MPI_COMM_WORLD. Built only where CMake finds MPI (Debian's Open MPI,
// libopenmpi-dev); vaivel-sim then uses it when it is started by mpirun.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cluster.h"

namespace vaivel::world {

class MpiCluster : public Cluster {
 public:
  // Whether this process was started by mpirun (it then has a rank to
  // take), from the launcher's environment.
  static bool launched();
  // MPI_Init; MPI_Finalize when it goes. Throws std::runtime_error when
  // MPI cannot start.
  MpiCluster(int *argc, char ***argv);
  // MPI_Finalize unless MPI is finalized already (for std::atexit).
  static void finalize();
  ~MpiCluster() override;
  MpiCluster(const MpiCluster &) = delete;
  MpiCluster &operator=(const MpiCluster &) = delete;

  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void broadcast(std::string &blob) override;
  std::vector<std::string> gather(const std::string &mine) override;
  [[noreturn]] void abort(int status) override;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace vaivel::world
