// SPDX-License-Identifier: MIT
// One world over several ranks, without MPI: the ranks are threads of this
// process joined by an in-memory Cluster, each World running its share of
// the node processes. The run must be the one a single World makes, and a
// node failing on another rank than the first must end the run on every
// rank with the failure named (no rank left waiting).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "output.h"
#include "session.h"
#include "world.h"
#include "world_fixture.h"

using namespace vaivel::world;

namespace {

// The collectives of `size` ranks, each a thread, over shared slots.
class Ranks {
 public:
  explicit Ranks(int size) : size_(size), slots_(static_cast<std::size_t>(size)) {}

  class Member : public Cluster {
   public:
    Member(Ranks &all, int rank) : all_(all), rank_(rank) {}
    int rank() const override { return rank_; }
    int size() const override { return all_.size_; }
    void broadcast(std::string &blob) override {
      if (rank_ == 0) all_.slots_[0] = blob;
      all_.barrier();
      if (rank_ != 0) blob = all_.slots_[0];
      all_.barrier();
    }
    std::vector<std::string> gather(const std::string &mine) override {
      all_.slots_[static_cast<std::size_t>(rank_)] = mine;
      all_.barrier();
      std::vector<std::string> out;
      if (rank_ == 0) out = all_.slots_;
      all_.barrier();
      return out;
    }
    [[noreturn]] void abort(int status) override { std::_Exit(status); }

   private:
    Ranks &all_;
    int rank_;
  };

 private:
  void barrier() {
    std::unique_lock<std::mutex> lock(m_);
    const std::uint64_t round = round_;
    if (++waiting_ == size_) {
      waiting_ = 0;
      ++round_;
      cv_.notify_all();
    } else {
      cv_.wait(lock, [&] { return round_ != round; });
    }
  }
  int size_;
  std::vector<std::string> slots_;
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  std::uint64_t round_ = 0;
};

struct Outcome {
  std::vector<std::string> lines;  // rank 0's events, as trace lines
  std::string error;               // rank 0's failure
  std::vector<std::string> others;  // each other rank's failure ("" when it ended cleanly)
};

// Runs `config` over `ranks` thread ranks (0: a single World, no cluster).
Outcome run_over(WorldConfig config, int ranks) {
  Outcome out;
  auto record = [&](World &w) { w.on_event([&](const Observed &o) { out.lines.push_back(trace_json(o)); }); };
  if (ranks == 0) {
    World w(config);
    record(w);
    try {
      w.run();
    } catch (const std::exception &e) {
      out.error = e.what();
    }
    return out;
  }
  Ranks all(ranks);
  std::vector<std::unique_ptr<Ranks::Member>> members;
  for (int r = 0; r < ranks; ++r) members.push_back(std::make_unique<Ranks::Member>(all, r));
  out.others.assign(static_cast<std::size_t>(ranks - 1), "");
  std::vector<std::thread> threads;
  for (int r = 1; r < ranks; ++r) {
    threads.emplace_back([&, r] {
      WorldConfig c = config;
      c.cluster = members[static_cast<std::size_t>(r)].get();
      try {
        World w(c);
        w.run();
      } catch (const std::exception &e) {
        out.others[static_cast<std::size_t>(r - 1)] = e.what();
      }
    });
  }
  {
    WorldConfig c = config;
    c.cluster = members[0].get();
    try {
      World w(c);
      record(w);
      w.run();
    } catch (const std::exception &e) {
      out.error = e.what();
    }
  }
  for (auto &t : threads) t.join();
  return out;
}

WorldConfig config_of(const std::string &scenario) {
  Session s(parse_scenario(scenario), SessionOptions{}, vaivel::world::testing::firmware());
  return s.config();
}

TEST(Cluster, NodesSpreadOverRanksMakeTheRunOfOneWorld) {
  const WorldConfig config = config_of(R"(nodes 5
duration 12s
seed 9
network loss 20%
network duplicate 10%
node 2 boot 1.5s
at 4s tilt 4 x 0.5g for 1.5s
at 8s partition 1 2 | 3
)");
  const Outcome one = run_over(config, 0);
  ASSERT_EQ(one.error, "");
  ASSERT_GT(one.lines.size(), 500u);
  for (int ranks : {2, 3, 5}) {
    const Outcome many = run_over(config, ranks);
    EXPECT_EQ(many.error, "") << ranks << " ranks";
    for (const std::string &e : many.others) EXPECT_EQ(e, "") << ranks << " ranks";
    EXPECT_TRUE(many.lines == one.lines) << ranks << " ranks made another run";
  }
}

// A node program that is killed a moment after it starts: its line closes
// in the middle of the run.
std::string short_lived_node() {
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-short-lived-node";
  std::ofstream(path) << "#!/bin/sh\nexec timeout -s KILL 1 " << vaivel::world::testing::firmware().executable(VAIVEL_TAG_A)
                      << " \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Cluster, ANodeFailingOnAnotherRankEndsTheRunNamingIt) {
  WorldConfig config = config_of("nodes 4\nduration 100min\n");
  struct Case {
    const char *what;
    std::string executable;
    const char *says;
  } cases[] = {
      {"cannot start", "/nonexistent/vaivel-node", "cannot start the node process"},
      {"killed in the middle", short_lived_node(), "(killed by signal 9"},
  };
  for (const auto &c : cases) {
    WorldConfig broken = config;
    broken.nodes[3].executable = c.executable;  // node 4: the last of three ranks
    const Outcome out = run_over(broken, 3);
    EXPECT_EQ(out.error.rfind("node 4", 0), 0u) << c.what << ": " << out.error;
    EXPECT_NE(out.error.find(c.says), std::string::npos) << c.what << ": " << out.error;
    for (const std::string &e : out.others) EXPECT_EQ(e, "") << c.what << ": another rank failed on its own";
  }
}

}  // namespace
