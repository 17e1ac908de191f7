// One node of the world: the firmware of one group on its virtual board, in
// a process of its own (the chip, the kernel and the firmware's globals are
// per process), driven by the coordinator over the pipe protocol of
// sim/world/wire.h on standard input and output.
//
// Usage: vaivel-node-TAG --id N --seed S
// Anything the models print goes to standard error, never into the protocol.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

#include "node.h"
#include "node_service.h"
#include "wire.h"

using namespace vaivel::sim;
using vaivel::world::Channel;
using vaivel::world::Encoder;
using vaivel::world::Msg;

int main(int argc, char **argv) {
  Node::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--id") {
      options.id = std::atoi(argv[i + 1]);
    } else if (opt == "--seed") {
      options.seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "vaivel-node: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  // A Ctrl-C reaches the whole process group: the coordinator ends the run
  // and then tells each node to quit, so a node does not die under it.
  std::signal(SIGINT, SIG_IGN);
  // The protocol keeps the original standard output; stray prints of the
  // models go to standard error.
  int proto_out = ::dup(1);
  if (proto_out < 0 || ::dup2(2, 1) < 0) {
    std::perror("vaivel-node");
    return 2;
  }
  Channel channel(0, proto_out);
  try {
    Node node(options);
    return serve(channel, node);
  } catch (const std::exception &e) {
    try {
      channel.send(Encoder(Msg::Error).str(e.what()));
      channel.flush();
    } catch (const std::exception &) {
    }
    std::fprintf(stderr, "vaivel-node %d: %s\n", options.id, e.what());
    return 2;
  }
}
