// SPDX-License-Identifier: MIT
// The host-cost benchmarks' front door: the project's options, handed to
// Google Benchmark as its own flags.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli.h"

// Option callbacks append to one vector of strings while parse_or_exit runs. That vector, with the
// program name in slot 0, then becomes the argument array the library parses before it runs the
// benchmarks.
int main(int argc, char **argv) {
  std::vector<std::string> flags{argc > 0 ? argv[0] : "vaivel-bench"};
  // The returned callback keeps the bare pointer, so flag must outlive parsing, as a string
  // literal does; "--filter BM_Nop" adds "--benchmark_filter=BM_Nop".
  auto pass = [&flags](const char *flag) { return [&flags, flag](const std::string &v) { flags.push_back(flag + v); }; };
  vaivel::cli::parse_or_exit(
      {"vaivel-bench",
       "[options]",
       "Host cost of the virtual chip and the kernel on it: a register access, a\n"
       "__NOP, context switches per second of host time, and how many times faster\n"
       "than real time a task looping on vTaskDelay(1) runs. Figures, not checks.",
       {
           {"filter", 0, "REGEX", "a regular expression", "run only the benchmarks whose names match",
            pass("--benchmark_filter=")},
           {"repetitions", 0, "N", "a number", "run each benchmark N times and add mean, median and deviation",
            [&flags](const std::string &v) {
              // The parsed number is written out again, so the library gets plain decimal digits,
              // not the text the user typed.
              flags.push_back("--benchmark_repetitions=" +
                              std::to_string(vaivel::cli::whole_number("repetitions", v, 1, 1000)));
            }},
           {"format", 0, "FORMAT", "console, json or csv", "how to print the figures: console, json or csv",
            [&flags](const std::string &v) {
              // Checked here so that the error names --format, the option the user typed, not the
              // library's flag.
              if (v != "console" && v != "json" && v != "csv") {
                throw vaivel::cli::UsageError("--format: '" + v + "' is not console, json or csv");
              }
              flags.push_back("--benchmark_format=" + v);
            }},
           {"list", 0, "", "", "list the benchmarks and run none",
            [&flags](const std::string &) { flags.push_back("--benchmark_list_tests=true"); }},
       },
       "", 0, 0, "exit status: 0 the benchmarks ran; 2 bad options."},
      argc, argv);
  // These pointers reach into the strings of flags, so flags must not grow or change from here on.
  std::vector<char *> args;
  for (std::string &f : flags) args.push_back(f.data());
  // Counted before the closing null goes in, as argc is: one option gives n = 2 and three entries
  // in args.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
