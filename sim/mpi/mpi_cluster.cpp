// SPDX-License-Identifier: MIT
#include "mpi_cluster.h"

#include <mpi.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace vaivel::world {

namespace {

// Moves byte strings between the ranks of an MPI job, with rank 0 as the root of both transfers.
// Lengths travel before contents, so the receiving side can size its buffer first. Both transfers
// are collective: every rank must make the same calls in the same order, or ranks may wait on each
// other forever.
void check(int rc, const char *what) {
  if (rc == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int n = 0;
  MPI_Error_string(rc, text, &n);
  throw std::runtime_error(std::string(what) + ": " + std::string(text, static_cast<std::size_t>(n)));
}

// MPI takes counts as int: 2147483647 still passes, one more throws instead of narrowing.
int count_of(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("a message between ranks is over 2 GB");
  return static_cast<int>(n);
}

}  // namespace

bool MpiCluster::launched() {
  // Open MPI's launcher sets these for every rank it starts (PMIx for
  // newer ones); a plain start has none.
  for (const char *v : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"}) {
    if (std::getenv(v) != nullptr) return true;
  }
  return false;
}

MpiCluster::MpiCluster(int *argc, char ***argv) {
  check(MPI_Init(argc, argv), "MPI_Init");
  // Errors come back as return codes, which say what failed.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  check(MPI_Comm_rank(MPI_COMM_WORLD, &rank_), "MPI_Comm_rank");
  check(MPI_Comm_size(MPI_COMM_WORLD, &size_), "MPI_Comm_size");
}

MpiCluster::~MpiCluster() { finalize(); }

void MpiCluster::finalize() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  // Finalizing twice is an error in MPI, and both the destructor and an exit handler may come
  // here.
  if (initialized && !finalized) MPI_Finalize();
}

void MpiCluster::broadcast(std::string &blob) {
  std::uint64_t n = blob.size();
  check(MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD), "MPI_Bcast");
  blob.resize(static_cast<std::size_t>(n));
  // By now n is the same on every rank, so all of them skip this second call together when the
  // blob is empty.
  if (n > 0) check(MPI_Bcast(blob.data(), count_of(blob.size()), MPI_BYTE, 0, MPI_COMM_WORLD), "MPI_Bcast");
}

std::vector<std::string> MpiCluster::gather(const std::string &mine) {
  int n = count_of(mine.size());
  std::vector<int> sizes(rank_ == 0 ? static_cast<std::size_t>(size_) : 0);
  check(MPI_Gather(&n, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, MPI_COMM_WORLD), "MPI_Gather");
  std::vector<int> offsets(sizes.size());
  std::size_t total = 0;
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    // Sizes 3, 0, 2 give offsets 0, 3, 3 and a total of 5.
    offsets[r] = count_of(total);
    total += static_cast<std::size_t>(sizes[r]);
  }
  std::string all(total, '\0');
  check(MPI_Gatherv(mine.data(), n, MPI_BYTE, all.data(), sizes.data(), offsets.data(), MPI_BYTE, 0, MPI_COMM_WORLD),
        "MPI_Gatherv");
  std::vector<std::string> out;
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    out.push_back(all.substr(static_cast<std::size_t>(offsets[r]), static_cast<std::size_t>(sizes[r])));
  }
  // Empty on ranks other than 0, whose sizes has no entries.
  return out;
}

void MpiCluster::abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  // Keeps the noreturn promise should MPI_Abort return.
  std::_Exit(status);
}

}  // namespace vaivel::world
