// SPDX-License-Identifier: MIT
// The LPC17xx valid-code checksum: the computation on its own, and the
// lpc-checksum command on fixture images.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lpc-checksum.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Puts the least significant byte first, the order read_le32 undoes: 0x10008000 becomes 00 80 00
// 10. Word w therefore starts at byte 4 * w, which the byte ranges in the tests below rely on.
Bytes from_words(const std::vector<std::uint32_t> &words) {
  Bytes bytes;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
  }
  return bytes;
}

// Takes a word index, not a byte offset: word 7 is read from bytes 28 to 31.
std::uint32_t word_at(const Bytes &bytes, std::size_t word) {
  return lpc_checksum::read_le32(bytes, word * 4);
}

// Unsigned addition wraps modulo 2^32, so a zero result means word 7 is the two's complement
// negation of words 0 to 6. The image must hold at least 32 bytes.
std::uint32_t sum_of_first_eight(const Bytes &bytes) {
  std::uint32_t sum = 0;
  for (std::size_t w = 0; w < 8; ++w) {
    sum += word_at(bytes, w);
  }
  return sum;
}

// ---- The computation ----

struct ChecksumCase {
  const char *what;
  std::vector<std::uint32_t> words;  // words 0..7; word 7's value must not matter
  std::uint32_t expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's description
// for the parameter.
void PrintTo(const ChecksumCase &c, std::ostream *os) { *os << c.what; }

class ChecksumWordTest : public testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumWordTest, IsTheNegatedSumOfWordsZeroToSix) {
  const ChecksumCase &c = GetParam();
  Bytes image = from_words(c.words);
  // Computed while word 7 still holds the case's own value. For the small words, 1 + ... + 7 = 28
  // = 0x1C, whose negation is 0xFFFFFFE4 only if 0xDEADBEEF stays out of the sum.
  EXPECT_EQ(lpc_checksum::checksum_word(image), std::optional<std::uint32_t>(c.expected));

  EXPECT_EQ(lpc_checksum::apply(image), std::optional<std::uint32_t>(c.expected));
  // apply must both return the word and store it in the image. For the vector table, words 0 to 6
  // add up to 0x100085EE, and adding 0xEFFF7A12 carries out of 32 bits and leaves 0.
  EXPECT_EQ(word_at(image, 7), c.expected);
  EXPECT_EQ(sum_of_first_eight(image), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ChecksumWordTest,
    testing::Values(
        ChecksumCase{"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        ChecksumCase{"small words, stale word 7 ignored", {1, 2, 3, 4, 5, 6, 7, 0xDEADBEEF}, 0xFFFFFFE4},
        // A vector table as linked: stack top, then Thumb handler addresses.
        // Read big-endian, word 0 would be 0x00800010 and the result differ.
        ChecksumCase{"vector table", {0x10008000, 0xD5, 0x101, 0x103, 0x105, 0x107, 0x109, 0}, 0xEFFF7A12},
        ChecksumCase{"sum wraps past 32 bits", {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0}, 2}),
    [](const testing::TestParamInfo<ChecksumCase> &info) {
      // GoogleTest accepts only letters, digits and underscores here and needs the names to be
      // unique, so two descriptions must not differ in punctuation alone. "vector table" becomes
      // vector_table.
      std::string name;
      for (const char *p = info.param.what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

TEST(ChecksumApply, ChangesOnlyWordSevenAndIsIdempotent) {
  // Ten words, so there are bytes on both sides of word 7 to compare, and word 7 starts nonzero so
  // that it has to be replaced.
  Bytes image = from_words({0x10008000, 0xD5, 0x101, 0x103, 0x105, 0x107, 0x109, 0x12345678, 0xAAAA5555, 0x0F0F0F0F});
  const Bytes before = image;

  ASSERT_TRUE(lpc_checksum::apply(image).has_value());
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i < 28 || i >= 32) {
      EXPECT_EQ(image[i], before[i]) << "byte " << i;
    }
  }

  // After the first call all eight words sum to zero. A computation that took in word 7 would now
  // give 0 and overwrite the checksum, so equality here shows that word 7 is left out.
  const Bytes once = image;
  ASSERT_TRUE(lpc_checksum::apply(image).has_value());
  EXPECT_EQ(image, once);
}

TEST(ChecksumApply, RefusesImagesShorterThanEightWords) {
  // 28 bytes hold every word that is summed but leave no room for the result; 31 is one byte
  // short. The 0x5A fill makes a partial write visible.
  for (std::size_t size : {0U, 4U, 28U, 31U}) {
    Bytes image(size, 0x5A);
    EXPECT_FALSE(lpc_checksum::checksum_word(image).has_value()) << size << " bytes";
    EXPECT_FALSE(lpc_checksum::apply(image).has_value()) << size << " bytes";
    EXPECT_EQ(image, Bytes(size, 0x5A)) << size << " bytes";
  }
  Bytes exact(32, 0);
  EXPECT_TRUE(lpc_checksum::apply(exact).has_value());
}

// ---- The command ----

struct RunResult {
  // Stays -1 unless the command ran and exited normally, so it cannot be mistaken for an exit
  // status.
  int status = -1;
  std::string out;
  std::string err;
};

class ChecksumTool : public testing::Test {
 protected:
  void SetUp() override {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests running in parallel out of each other's files.
    // Anything left under the same name is removed first, so each test starts with an empty
    // directory.
    dir_ = fs::temp_directory_path() /
           ("vaivel-lpc-checksum-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string &name, const Bytes &bytes) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, flushed and closed at the end of this statement, so the tool
    // started afterwards sees the whole file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string read_text(const fs::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs the tool with the given arguments (already quoted as needed).
  RunResult run(const std::string &args) {
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    // The command goes through the shell, hence the single quotes around paths. Both output files
    // are overwritten by each run, so their text is copied into the result before returning.
    const std::string command =
        std::string("'") + LPC_CHECKSUM_TOOL + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    RunResult result;
    // std::system returns a wait status, not an exit code: -1 means no child could be started, and
    // WEXITSTATUS has meaning only after WIFEXITED.
    result.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    result.out = read_text(out);
    result.err = read_text(err);
    return result;
  }

  static std::string quoted(const fs::path &path) { return "'" + path.string() + "'"; }

  // A 51-word vector table followed by a few code bytes, word 7 still 0.
  static Bytes fixture_image() {
    std::vector<std::uint32_t> words = {0x10008000, 0x000001C5, 0x00000201, 0x00000203, 0x00000205,
                                        0x00000207, 0x00000209, 0,          0,          0,
                                        0,          0x00000301, 0x0000020B, 0,          0x00000381,
                                        0x000003C1};
    // Sixteen words are listed and 35 added, 204 bytes in all. The six code bytes make 210, not a
    // multiple of four, so the tool must also keep an incomplete last word.
    while (words.size() < 51) {
      words.push_back(0x00000211);
    }
    Bytes image = from_words(words);
    for (std::uint8_t b : {0x70, 0x47, 0xFE, 0xE7, 0x00, 0xBF}) {
      image.push_back(b);
    }
    return image;
  }

  fs::path dir_;
};

TEST_F(ChecksumTool, WritesWordSevenSoTheFirstEightWordsSumToZero) {
  const Bytes before = fixture_image();
  const fs::path image = write_file("image.bin", before);

  const RunResult r = run(quoted(image));
  ASSERT_EQ(r.status, 0) << r.err;

  const Bytes after = read_file(image);
  // Fatal on a mismatch, because the loop below indexes both images by the size of the new one.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(sum_of_first_eight(after), 0U);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < 28 || i >= 32) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }

  // Room for "0x", eight digits and the terminating null. The digits are upper case and padded
  // with zeros, and the tool's output must match them exactly.
  char expected[11];
  std::snprintf(expected, sizeof expected, "0x%08X", static_cast<unsigned>(word_at(after, 7)));
  EXPECT_NE(r.out.find(std::string("word 7 = ") + expected), std::string::npos) << r.out;
}

TEST_F(ChecksumTool, RunningTwiceChangesNothingMore) {
  const fs::path image = write_file("image.bin", fixture_image());

  const RunResult first = run(quoted(image));
  ASSERT_EQ(first.status, 0) << first.err;
  const Bytes once = read_file(image);

  const RunResult second = run(quoted(image));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(image), once);
  EXPECT_EQ(second.out, first.out);
}

TEST_F(ChecksumTool, RefusesImagesItCannotUse) {
  struct Case {
    const char *what;
    std::optional<Bytes> content;  // nothing: the file does not exist
    const char *says;
  };
  const Case cases[] = {
      {"31 bytes", Bytes(31, 0x11), "too short to hold a vector table"},
      {"empty", Bytes{}, "too short to hold a vector table"},
      {"missing", std::nullopt, "cannot open"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty Bytes still creates a file, of length zero; only nullopt leaves the path without
    // one. Rewriting short.bin truncates it, so nothing of the previous case remains.
    const fs::path image = c.content ? write_file("short.bin", *c.content) : dir_ / "missing.bin";

    const RunResult r = run(quoted(image));
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("lpc-checksum: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(image.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.content) {
      // A refusal must leave the disk as it was: the short file keeps its bytes and the missing
      // one is not created.
      EXPECT_EQ(read_file(image), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(image));
    }
  }
}

TEST_F(ChecksumTool, WithoutAnImageNameSaysWhatItNeeds) {
  const RunResult r = run("");
  // A missing argument gives status 2, while a file that cannot be used gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("lpc-checksum: needs the image file (IMAGE.bin)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
