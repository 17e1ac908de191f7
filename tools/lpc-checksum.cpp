// SPDX-License-Identifier: MIT
/*
 * lpc-checksum IMAGE.bin
 *
 * Writes the LPC17xx valid-code checksum into word 7 of a raw flash image (the
 * image starts at address 0, with the vector table), in place, and prints the
 * value. Only those four bytes of the file change. Refuses, with exit status
 * 1, an image it cannot read or write and one too short to hold the first
 * eight vector words.
 */
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "cli.h"
#include "lpc-checksum.h"

namespace {

const vaivel::cli::Command kCommand{
    "lpc-checksum",
    "IMAGE.bin",
    "Writes the LPC17xx valid-code checksum into word 7 of a raw flash image\n"
    "(the image starts at address 0 with the vector table), in place, and prints\n"
    "the value. Only those four bytes of the file change.",
    {},
    "image file (IMAGE.bin)",
    1,
    1,
    "exit status: 0 written; 1 the image cannot be read or written, or is too\n"
    "short to hold the first eight vector words; 2 bad arguments.",
};

int fail(const std::string &message) {
  std::cerr << "lpc-checksum: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string path = vaivel::cli::parse_or_exit(kCommand, argc, argv).front();

  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) {
    return fail("cannot open " + path + ": " + std::strerror(errno));
  }

  std::array<std::uint8_t, lpc_checksum::kMinImageBytes> head{};
  file.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
  const auto got = static_cast<std::size_t>(file.gcount());
  if (got < head.size()) {
    if (file.bad()) {
      return fail("cannot read " + path);
    }
    return fail(path + " holds " + std::to_string(got) + " bytes, too short to hold a vector table (needs at least " +
                std::to_string(lpc_checksum::kMinImageBytes) + ")");
  }

  const std::optional<std::uint32_t> value = lpc_checksum::apply(head);
  if (!value) {
    return fail(path + " is too short to hold a vector table");
  }

  file.clear();
  file.seekp(static_cast<std::streamoff>(lpc_checksum::kChecksumWord * 4));
  file.write(reinterpret_cast<const char *>(head.data() + lpc_checksum::kChecksumWord * 4), 4);
  file.flush();
  if (!file) {
    return fail("cannot write " + path);
  }

  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(*value));
  std::cout << "lpc-checksum: " << path << ": word 7 = " << text << '\n';
  return 0;
}
