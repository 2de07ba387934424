// Tests of the small utilities.
#include "mesh/tool/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace mesh::tool {
namespace {

namespace fs = std::filesystem;

// Checks the small helpers for files, text, numbers and bytes, many of them by inputs paired with
// wanted results. The disk tests share this fixture, which makes a new directory for each test and
// removes it with its contents afterwards; the aliases below only give them separate suite names.
// MakeDir and MakeFile return an error that is true on failure, so EXPECT_FALSE on a call means
// that it succeeded.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a string it can change, and the path
    // is taken from that string afterwards.
    std::string templ = (fs::temp_directory_path() / "mesh-util-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

using MakeDirTest = TempDir;
using MakeFileTest = TempDir;

TEST_F(MakeDirTest, CreatesEveryMissingLevel) {
  const fs::path nested = dir_ / "a" / "b" / "c";
  EXPECT_FALSE(MakeDir(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);  // at most 0755 (the umask may take more)
  EXPECT_FALSE(MakeDir(nested.string()));     // exists: nothing to do
  // The empty last part makes the path end in a slash, which must not stop y from being made.
  EXPECT_FALSE(MakeDir((dir_ / "x" / "y" / "").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));
}

TEST_F(MakeDirTest, ExistingFileIsLeftAlone) {
  const fs::path file = dir_ / "plain";
  std::ofstream(file) << "keep";
  // Something already stands at the path, and that is enough for MakeDir to report success, though
  // it is no directory.
  EXPECT_FALSE(MakeDir(file.string()));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(Read(file), "keep");
}

TEST_F(MakeDirTest, StatusFailingOtherwiseIsNoError) {
  const fs::path file = dir_ / "plain";
  std::ofstream(file) << "x";
  // The lookup fails here with ENOTDIR, not ENOENT, and MakeDir does not take that for a missing
  // path.
  EXPECT_FALSE(MakeDir((file / "below").string()));  // not a directory: nothing is tried
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(MakeDirTest, FailureToCreateIsSystemError) {
  // A dangling link: the path does not exist, yet it cannot be made a directory.
  const fs::path link = dir_ / "link";
  fs::create_symlink(dir_ / "nowhere" / "target", link);
  // A lookup that follows the link finds nothing, so creation is tried, and mkdir fails because
  // the link already has the name.
  const cause::Error err = MakeDir(link.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_NE(err.Text().find("mkdir " + link.string()), std::string::npos) << err.Text();
}

TEST_F(MakeFileTest, CreatesEmptyFileAndNeverTruncates) {
  const fs::path file = dir_ / "mesh.lock";
  EXPECT_FALSE(MakeFile(file.string()));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  std::ofstream(file) << "4242";
  EXPECT_FALSE(MakeFile(file.string()));  // an existing file is success, its content kept
  EXPECT_EQ(Read(file), "4242");
}

TEST_F(MakeFileTest, FileThatAppearsMeanwhileKeepsItsContent) {
  // Many tasks race to make the same file while one writes it: whichever creation comes after
  // the write must not empty it.
  const fs::path file = dir_ / "raced";
  for (int round = 0; round < 50; ++round) {
    fs::remove(file);
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) makers.emplace_back([&] { EXPECT_FALSE(MakeFile(file.string())); });
    // The writer opens without O_CREAT, so it spins until a maker has made the file. Makers still
    // at work may then come after the write, and a creation that truncated would lose the text.
    std::thread writer([&] {
      int fd = -1;
      while ((fd = ::open(file.c_str(), O_WRONLY)) < 0) std::this_thread::yield();
      EXPECT_EQ(::write(fd, "pid", 3), 3);
      ::close(fd);
    });
    for (auto& m : makers) m.join();
    writer.join();
    // One call is certain to come after the write, however the race went.
    EXPECT_FALSE(MakeFile(file.string()));
    ASSERT_EQ(Read(file), "pid") << round;
  }
}

TEST_F(MakeFileTest, FailureToCreateIsSystemError) {
  // MakeFile does not create the missing parent directory, while MakeDir makes each level.
  const cause::Error err = MakeFile((dir_ / "missing" / "file").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
}

// A value longer than length loses its end: ABC at 2 gives AB. A shorter one gets the whole filler
// once for each missing character, so 7 at 3 with ab becomes abab7, which is longer than 3.
TEST(PaddingTest, Table) {
  struct Case {
    std::string_view value;
    int64_t length;
    std::string_view filler;
    std::string_view want;
  };
  const Case cases[] = {
      {"7", 2, "0", "07"},     {"ABC", 2, "0", "AB"}, {"AB", 2, "0", "AB"},
      {"7", 3, "ab", "abab7"}, {"", 3, "0", "000"},   {"x", 0, "0", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Padding(c.value, c.length, c.filler), c.want) << c.value << " " << c.length;
}

// Text must be an integer from end to end, with an optional sign, or the result is 0; numbers out
// of range stop at the nearest limit. Floating-point values lose their fraction towards zero, and
// true gives 0, not 1.
TEST(Int64Test, Table) {
  EXPECT_EQ(Int64(std::string("7301")), 7301);
  EXPECT_EQ(Int64("7301x"), 0);
  EXPECT_EQ(Int64(""), 0);
  EXPECT_EQ(Int64("-42"), -42);
  EXPECT_EQ(Int64("+42"), 42);
  EXPECT_EQ(Int64(" 42"), 0);
  EXPECT_EQ(Int64("12345678901234567890"), INT64_MAX);
  EXPECT_EQ(Int64("-12345678901234567890"), INT64_MIN);
  EXPECT_EQ(Int64(-2.7), -2);
  EXPECT_EQ(Int64(2.7f), 2);
  EXPECT_EQ(Int64(true), 0);
  EXPECT_EQ(Int64(nullptr), 0);
  EXPECT_EQ(Int64(int8_t{-5}), -5);
  EXPECT_EQ(Int64(uint16_t{65535}), 65535);
  EXPECT_EQ(Int64(uint64_t{18446744073709551615u}), -1);  // wraps
  const int64_t n = 99;
  EXPECT_EQ(Int64(&n), 99);
  EXPECT_EQ(Int64(static_cast<const int64_t*>(nullptr)), 0);
  // A double behind a pointer is converted through its text, unlike a plain double, which would
  // give 3.
  const double f = 3.5;
  EXPECT_EQ(Int64(&f), 0);  // the text form 3.5 is not an integer
  EXPECT_EQ(Int64(std::make_shared<std::string>("12")), 12);
  EXPECT_EQ(Int64(std::shared_ptr<int>()), 0);
  EXPECT_EQ(Int64(std::optional<int>(8)), 8);
}

TEST(AnyoneTest, FirstNonZero) {
  EXPECT_EQ(Anyone<std::string>({"", "b", "c"}), "b");
  EXPECT_EQ(Anyone<std::string>({"", ""}), "");
  EXPECT_EQ(Anyone<std::string>({}), "");
  EXPECT_EQ(Anyone({0, 0, 3}), 3);
  auto p = std::make_shared<int>(1);
  // For a pointer the zero value is null, so the first one that points to something wins.
  EXPECT_EQ(Anyone<std::shared_ptr<int>>({nullptr, p}), p);
}

TEST(TernaryContainsTest, Table) {
  EXPECT_EQ(Ternary(true, std::string("a"), std::string("b")), "a");
  EXPECT_EQ(Ternary(false, 1, 2), 2);
  const std::vector<std::string> list = {"x", "y"};
  EXPECT_TRUE(tool::Contains(list, "y"));
  EXPECT_FALSE(tool::Contains(list, "z"));
  EXPECT_FALSE(tool::Contains(std::vector<std::string>{}, "x"));
}

TEST(ByteOrderTest, LeastSignificantFirst) {
  const std::string bytes = EncodeByteOrderInt64(258);
  // 258 is 1 * 256 + 2, so the bytes are 2, 1 and six zeros. The length is spelt out because the
  // literal holds zero bytes, at which the string would otherwise end.
  EXPECT_EQ(bytes, std::string("\x02\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(DecodeByteOrderInt64(bytes), 258);
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{0x0102030405060708}}) {
    EXPECT_EQ(DecodeByteOrderInt64(EncodeByteOrderInt64(v)), v);
  }
  // Only the first eight bytes count; the rest is ignored.
  EXPECT_EQ(DecodeByteOrderInt64(bytes + "tail"), 258);
  EXPECT_EQ(DecodeByteOrderInt64(std::string("\x02\x01", 2)), 258);  // short input: missing bytes are 0
}

}  // namespace
}  // namespace mesh::tool
