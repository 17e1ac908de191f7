// vaivel-heap-budget: the kernel heap the firmware takes, by the kernel
// model's accounting (the Cortex-M3 build's allocation sizes and heap_2's
// blocks), from a run of one node on the virtual chip long enough for every
// kernel object to exist: the start-up (print lock, control mutex, LED-change
// queue, three tasks, idle task), the tasks' first passes, a tilt whose new
// state is published to the module (the module lock is created on first
// use) and a peer's beacon read. Nothing of these is ever freed.
//
// Prints the figure against configTOTAL_HEAP_SIZE and the blocks taken.
// Exit status 1, with a line saying why, when the heap refused an
// allocation or the firmware did not reach its four tasks.
#include <cstdio>
#include <map>
#include <string>

#include "FreeRTOS.h"
#include "cli.h"
#include "kernel_model.h"
#include "node.h"
#include "task.h"

using namespace vaivel::sim;

int main(int argc, char **argv) {
  vaivel::cli::parse_or_exit(
      {"vaivel-heap-budget", "",
       "Runs one node for 20 s of virtual time (a tilt, a peer's beacon) and prints\n"
       "the kernel heap its firmware took, by the kernel model's accounting (the\n"
       "Cortex-M3 build's allocation sizes), against configTOTAL_HEAP_SIZE.",
       {}, "", 0, 0,
       "exit status: 0 within the budget; 1 the heap refused an allocation, the node\n"
       "halted, or the firmware did not start its tasks; 2 bad arguments."},
      argc, argv);
  Node::Options o;
  o.noise_mv = 0;
  Node node(o);
  bool started = false;
  node.on_event([&](const NodeEvent &e) {
    if (e.ev == EventKind::Console && e.text.find("PLANIFICADOR LANZADO") != std::string::npos) started = true;
  });
  node.tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  node.receive_beacon(12 * kSec, std::string(CLAVEB) + "01LED2<");
  const RunResult r = node.run_until(20 * kSec);

  const std::size_t total = configTOTAL_HEAP_SIZE;
  const std::size_t used = total - xPortGetFreeHeapSize();
  std::map<std::size_t, unsigned> blocks;
  const unsigned n = vaivel_heap_allocations();
  for (unsigned i = 0; i < n; ++i) {
    if (const std::size_t b = vaivel_heap_allocation_block(i)) ++blocks[b];
  }
  std::string list;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    list += (list.empty() ? "" : ", ") + std::to_string(it->second) + " x " + std::to_string(it->first);
  }
  std::printf("vaivel kernel heap (kernel model's accounting, a 20 s run of one node)\n");
  std::printf("  kernel heap            %7zu of %7zu bytes (%5.1f %%)  %u allocations, %u tasks\n", used, total,
              100.0 * static_cast<double>(used) / static_cast<double>(total), n,
              static_cast<unsigned>(uxTaskGetNumberOfTasks()));
  std::printf("      blocks (bytes, 16-byte header included): %s\n", list.c_str());

  int status = 0;
  if (r.reason == StopReason::Halted) {
    std::fprintf(stderr, "vaivel budget exceeded: the node halted: %s\n", r.where.c_str());
    status = 1;
  }
  if (vaivel_heap_refusals() > 0) {
    std::fprintf(stderr, "vaivel budget exceeded: the kernel heap refused %u allocation(s) of the firmware\n",
                 vaivel_heap_refusals());
    status = 1;
  }
  if (!started || uxTaskGetNumberOfTasks() != 4) {
    std::fprintf(stderr, "vaivel budget exceeded: the firmware did not start its three tasks and the idle task\n");
    status = 1;
  }
  return status;
}
