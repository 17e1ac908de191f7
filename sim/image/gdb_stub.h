// SPDX-License-Identifier: MIT
// A GDB remote serial protocol server for the image core, so that
//   gdb-multiarch vaivel.elf -ex 'target remote 127.0.0.1:PORT'
// debugs the image an image node runs: breakpoints (Z0/z0, Z1/z1), single
// steps, continue, a stop on Ctrl-C, the Cortex-M3 registers (a target
// description, org.gnu.gdb.arm.m-profile, plus MSP, PSP, PRIMASK, BASEPRI,
// FAULTMASK and CONTROL), memory read and written (RAM; flash is read-only;
// peripheral registers read without side effects), detach and kill.
//
// It listens on 127.0.0.1 only. The core stands still while gdb has it,
// and so does virtual time: the node answers its coordinator only once gdb
// lets the core run to the step's horizon. The core stops before its first
// instruction until gdb attaches and continues it.
//
// One debugger at a time, once: after it detaches (or closes the line) the
// core runs on without one.
#pragma once

#include <cstdint>
#include <string>

#include "core.h"

namespace vaivel::image {

class GdbStub final : public CoreDebugger {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks). Throws
  // std::runtime_error when it cannot.
  explicit GdbStub(int port);
  ~GdbStub() override;
  GdbStub(const GdbStub &) = delete;
  GdbStub &operator=(const GdbStub &) = delete;

  int port() const { return port_; }
  // gdb came and went (detached, killed or closed the line).
  bool finished() const { return finished_; }

  void on_run(ImageCore &core) override;
  void on_stop(ImageCore &core, DebugStop why) override;

 private:
  bool accept_debugger();
  // The next packet's payload; false when the line closed. A Ctrl-C byte
  // between packets sets `interrupt`.
  bool read_packet(std::string &out);
  void send_packet(const std::string &payload);
  // Serves one request; false when the core is to run again (continue,
  // step) or the debugger has gone.
  bool serve(ImageCore &core, const std::string &p);
  void end_session(ImageCore &core);
  int getc_blocking();

  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  bool no_ack_ = false;
  bool finished_ = false;
  std::string in_;  // bytes read and not yet taken
};

}  // namespace vaivel::image
