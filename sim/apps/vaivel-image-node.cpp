// SPDX-License-Identifier: MIT
// One image node of the world: the flashed firmware image (an ELF built by
// the lpc1769 preset) run instruction by instruction on the virtual board, in
// a process of its own, driven by the coordinator over the pipe protocol of
// sim/world/wire.h on standard input and output, as a host node is.
//
// Usage: vaivel-image-node --id N --seed S --image FILE   (vaivel-sim starts it)
//        vaivel-image-node --check FILE
// --check reads and checks the image as a run would and prints the group tag
// it was built with, or says what is wrong with it (exit status 2): vaivel-sim
// checks every image so before anything runs.
// Anything the models print goes to standard error, never into the protocol.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>

#include "cli.h"
#include "elf_image.h"
#include "gdb_stub.h"
#include "image_firmware.h"
#include "node.h"
#include "node_service.h"
#include "scenario.h"
#include "wire.h"

using namespace vaivel::sim;
using vaivel::world::Channel;
namespace msg = vaivel::world::msg;

namespace {

const char kProgram[] = "vaivel-image-node";

}  // namespace

int main(int argc, char **argv) {
  Node::Options options;
  // Everything goes to the coordinator as events: the devices keep only a
  // short recent past, so memory stays flat however long the run.
  options.history = 64;
  std::string image, check;
  long gdb_port = -1;
  const vaivel::cli::Command command{
      kProgram,
      "--id N --seed S --image FILE | --check FILE",
      "One image node of a vaivel-sim world: the firmware image FILE (the ELF the\n"
      "lpc1769 build links) run instruction by instruction on the virtual board,\n"
      "driven by the coordinator in vaivel-sim over a binary protocol on standard\n"
      "input and output. vaivel-sim starts it; it is not run by hand, but for\n"
      "--check, which prints the group tag the image was built with or says what\n"
      "is wrong with it.",
      {
          {"id", 0, "N", "a node number", "the node's number in the world (1 to 1024)",
           [&](const std::string &v) { options.id = static_cast<int>(vaivel::cli::whole_number("id", v, 1, vaivel::world::kMaxNodes)); }},
          {"seed", 0, "S", "a number", "the seed of the node's random choices",
           [&](const std::string &v) { options.seed = vaivel::cli::whole_number("seed", v, 0, ~0ull); }},
          {"image", 0, "FILE", "a firmware image", "the image to run",
           [&](const std::string &v) { image = v; }},
          {"signals", 0, "", "", "report pin levels, serial frames and converter samples (for\nwaveform views)",
           [&](const std::string &) { options.signals = true; }},
          {"check", 0, "FILE", "a firmware image", "check FILE, print its group tag and end",
           [&](const std::string &v) { check = v; }},
          {"gdb-port", 0, "PORT", "a port number (0: any free one)",
           "serve the GDB remote protocol on 127.0.0.1:PORT, the core\nstopped at reset until a debugger attaches",
           [&](const std::string &v) {
             gdb_port = static_cast<long>(vaivel::cli::whole_number("gdb-port", v, 0, 65535));
           }},
      },
      "",
      0,
      0,
      "exit status: 0 the coordinator said quit or closed the line (--check: the\n"
      "image can run); 2 bad options, a bad image, standard output a terminal, or\n"
      "a request it could not serve.",
  };
  vaivel::cli::parse_or_exit(command, argc, argv);
  if (!check.empty()) {
    if (!image.empty()) vaivel::cli::fail(command, "--check and --image: one or the other");
    try {
      // Read and checked as a run reads it; the group tag is read from it.
      const std::string tag = vaivel::image::ElfImage::load(check).group_tag();
      std::printf("%s\n", tag.c_str());
      return 0;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      return 2;
    }
  }
  if (image.empty()) vaivel::cli::fail(command, "needs --image FILE (or --check FILE)");
  vaivel::cli::refuse_terminal_output(kProgram, "vaivel-sim");
  // A Ctrl-C reaches the whole process group: the coordinator ends the run
  // and then tells each node to quit, so a node does not die under it.
  std::signal(SIGINT, SIG_IGN);
  // The protocol keeps the original standard output; stray prints of the
  // models go to standard error.
  int proto_out = ::dup(1);
  if (proto_out < 0 || ::dup2(2, 1) < 0) {
    std::perror(kProgram);
    return 2;
  }
  Channel channel(0, proto_out);
  try {
    auto firmware = std::make_unique<ImageFirmware>(image);
    // The debugger's port is open before the node powers up; the world
    // reads it from this line.
    std::unique_ptr<vaivel::image::GdbStub> stub;
    if (gdb_port >= 0) {
      stub = std::make_unique<vaivel::image::GdbStub>(static_cast<int>(gdb_port));
      firmware->attach_debugger(stub.get());
      std::fprintf(stderr, "%s %d: the GDB remote protocol on 127.0.0.1: Listening on port %d\n", kProgram, options.id,
                   stub->port());
      std::fflush(stderr);
    }
    Node node(options, std::move(firmware));
    return serve(channel, node);
  } catch (const std::exception &e) {
    try {
      channel.send(msg::Error{e.what()});
      channel.flush();
    } catch (const std::exception &) {
    }
    std::fprintf(stderr, "%s %d: %s\n", kProgram, options.id, e.what());
    return 2;
  }
}
