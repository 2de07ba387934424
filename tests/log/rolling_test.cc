// The rolling log file.
#include "mesh/log/rolling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "testing.h"

namespace mesh::log {
namespace {

using testing::FileExists;
using testing::ListDir;
using testing::ManualClock;
using testing::ReadFile;
using testing::TempDir;

// Megabytes are binary here, matching how max_size_mb is turned into bytes: 1 means 1048576.
constexpr int64_t kMB = 1024 * 1024;

// Returns the unpacked content, or a marker text that matches no expected content when the file
// cannot be opened. gzread gives 0 at the end and -1 on an error, so either one ends the loop.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<not gzip>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

TEST(RollingFileTest, RotatesPastTheSizeIntoUtcNamedFiles) {
  TempDir dir;
  ManualClock clock;
  // The directory "sub" does not exist yet; the first write has to create it.
  RollingFile f({.filename = dir / "sub/mesh.log", .max_size_mb = 1}, clock.AsClock());
  const std::string half(kMB / 2, 'a');
  ASSERT_FALSE(f.Write(half).err);
  ASSERT_FALSE(f.Write(half).err);  // exactly the size: no rotation yet
  EXPECT_EQ(ListDir(dir / "sub"), std::vector<std::string>{"mesh.log"});
  // The file holds exactly 1048576 bytes, so two more would pass the limit. The full file is
  // renamed first and these bytes start a new one, so no write is split across two files.
  Written w = f.Write("b\n");
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 2);
  // Old files are tended in the background; without this wait the directory listing could race
  // with that work.
  f.WaitForCleanerForTest();
  // 08:30:00.123 UTC whatever the local zone.
  EXPECT_EQ(ListDir(dir / "sub"), (std::vector<std::string>{"mesh-2024-05-01T08-30-00.123.log", "mesh.log"}));
  EXPECT_EQ(ReadFile(dir / "sub/mesh.log"), "b\n");
  EXPECT_EQ(ReadFile(dir / "sub/mesh-2024-05-01T08-30-00.123.log").size(), static_cast<size_t>(kMB));
}

TEST(RollingFileTest, WriteLargerThanTheSizeFails) {
  TempDir dir;
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1});
  // One byte more than a whole file may hold. Rotating could not make room for it, so the write is
  // refused entirely, with n at 0.
  Written w = f.Write(std::string(kMB + 1, 'x'));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.n, 0);
  EXPECT_EQ(w.err.Text(), "write length 1048577 exceeds maximum file size 1048576");
}

TEST(RollingFileTest, SizeZeroOrLessMeansHundredMegabytes) {
  for (int64_t mb : {0, -5}) {
    // Only the computed limit is read and nothing is written, so the path need not exist.
    RollingFile f({.filename = "/nonexistent/x.log", .max_size_mb = mb});
    EXPECT_EQ(f.MaxBytes(), 100 * kMB) << mb;
  }
  RollingFile f({.filename = "/nonexistent/x.log", .max_size_mb = 3});
  EXPECT_EQ(f.MaxBytes(), 3 * kMB);
}

TEST(RollingFileTest, AppendsToAnExistingFileAndReopensAfterClose) {
  TempDir dir;
  testing::WriteFile(dir / "x.log", "old\n");
  RollingFile f({.filename = dir / "x.log"});
  ASSERT_FALSE(f.Write("one\n").err);
  ASSERT_FALSE(f.Close());
  // Close is not final: the next write opens the file again and appends, just as the first write
  // appended to "old".
  ASSERT_FALSE(f.Write("two\n").err);
  EXPECT_EQ(ReadFile(dir / "x.log"), "old\none\ntwo\n");
}

TEST(RollingFileTest, ExistingFileThatWouldOverflowIsRotatedAtOpen) {
  TempDir dir;
  ManualClock clock;
  // The existing 1048575 bytes count towards the limit: with the 4 new ones they would make
  // 1048579, so the file is rotated before this object has written anything to it.
  testing::WriteFile(dir / "x.log", std::string(kMB - 1, 'o'));
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1}, clock.AsClock());
  ASSERT_FALSE(f.Write("new\n").err);
  EXPECT_EQ(ReadFile(dir / "x.log"), "new\n");
  EXPECT_TRUE(FileExists(dir / "x-2024-05-01T08-30-00.123.log"));
}

TEST(RollingFileTest, RotationsInOneMillisecondKeepEveryFile) {
  TempDir dir;
  ManualClock clock;  // never moves
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1}, clock.AsClock());
  const std::string big(kMB, 'z');
  // Each write fills the file, so the second and third both rotate at the same clock time. The
  // second rotated file takes the next free millisecond, .124, instead of overwriting .123.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.Write(big).err);
  f.WaitForCleanerForTest();
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"x-2024-05-01T08-30-00.123.log",
                                                           "x-2024-05-01T08-30-00.124.log", "x.log"}));
}

TEST(RollingFileTest, KeepsOnlyTheNewestBackups) {
  TempDir dir;
  ManualClock clock;
  // The time goes between the stem and the extension, so app.txt becomes app-<time>.txt. The limit
  // of 2 covers rotated files only; app.txt itself is not counted.
  RollingFile f({.filename = dir / "app.txt", .max_size_mb = 1, .max_backups = 2}, clock.AsClock());
  const std::string big(kMB, 'z');
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(f.Write(big).err);
    clock.Advance(std::chrono::seconds(1));
  }
  f.WaitForCleanerForTest();
  // Writes 2..5 rotated the file at 08:30:01.123 .. 08:30:04.123; the two newest stay.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"app-2024-05-01T08-30-03.123.txt",
                                                           "app-2024-05-01T08-30-04.123.txt", "app.txt"}));
}

TEST(RollingFileTest, DeletesBackupsOlderThanTheKeptDays) {
  TempDir dir;
  ManualClock clock;
  testing::WriteFile(dir / "x-2024-03-01T00-00-00.000.log", "very old");
  testing::WriteFile(dir / "x-2024-04-30T00-00-00.000.log", "recent");
  testing::WriteFile(dir / "x-notatime.log", "not a backup");
  testing::WriteFile(dir / "other-2024-03-01T00-00-00.000.log", "not ours");
  // 28 days before the clock's 2024-05-01 08:30 is 2024-04-03, so the file from March goes and the
  // one from April 30 stays. Age is read from the name: all these files have only just been
  // written to disk. Files with another stem, or whose name holds no valid time, are left alone.
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1, .max_age_days = 28}, clock.AsClock());
  ASSERT_FALSE(f.Write(std::string(kMB, 'a')).err);
  // The write before filled the file exactly, so this single byte forces the rotation.
  ASSERT_FALSE(f.Write("b").err);
  f.WaitForCleanerForTest();
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"other-2024-03-01T00-00-00.000.log", "x-2024-04-30T00-00-00.000.log",
                                      "x-2024-05-01T08-30-00.123.log", "x-notatime.log", "x.log"}));
}

TEST(RollingFileTest, KeptDaysBeyondTheClocksRangeKeepEveryBackup) {
  TempDir dir;
  ManualClock clock;
  testing::WriteFile(dir / "x-1971-01-01T00-00-00.000.log", "ancient");
  // A name whose time the clock cannot hold is not taken for a rotated file.
  testing::WriteFile(dir / "x-9999-12-31T00-00-00.000.log", "far future");
  // A billion days is over two million years, while a 64-bit count of nanoseconds reaches about
  // 292 years either way. A cutoff computed by plain subtraction would overflow and could land in
  // the future, deleting every backup.
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1, .max_age_days = 1'000'000'000},
                clock.AsClock());
  ASSERT_FALSE(f.Write(std::string(kMB, 'a')).err);
  ASSERT_FALSE(f.Write("b").err);
  f.WaitForCleanerForTest();
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"x-1971-01-01T00-00-00.000.log", "x-2024-05-01T08-30-00.123.log",
                                      "x-9999-12-31T00-00-00.000.log", "x.log"}));
}

TEST(RollingFileTest, CompressesRotatedFiles) {
  TempDir dir;
  ManualClock clock;
  // A rotated file that an earlier process left uncompressed is compressed too.
  testing::WriteFile(dir / "x-2024-04-30T00-00-00.000.log", "left over\n");
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1, .compress = true}, clock.AsClock());
  // Exactly 1048576 bytes, so the next write rotates it. The distinct ending makes a cut-off tail
  // visible when the unpacked text is compared.
  const std::string first = std::string(kMB - 4, 'q') + "end\n";
  ASSERT_FALSE(f.Write(first).err);
  ASSERT_FALSE(f.Write("next\n").err);
  f.WaitForCleanerForTest();
  // Each .gz takes the place of its plain file, which must be gone afterwards, while the active
  // x.log stays uncompressed.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"x-2024-04-30T00-00-00.000.log.gz",
                                                           "x-2024-05-01T08-30-00.123.log.gz", "x.log"}));
  EXPECT_EQ(Gunzip(dir / "x-2024-05-01T08-30-00.123.log.gz"), first);
  EXPECT_EQ(Gunzip(dir / "x-2024-04-30T00-00-00.000.log.gz"), "left over\n");
}

TEST(RollingFileTest, CompressedAndPlainFormOfOneBackupCountOnce) {
  TempDir dir;
  ManualClock clock;
  testing::WriteFile(dir / "x-2024-04-29T00-00-00.000.log.gz", "gz");
  testing::WriteFile(dir / "x-2024-04-30T00-00-00.000.log.gz", "gz");
  testing::WriteFile(dir / "x-2024-04-30T00-00-00.000.log", "half done");
  // After the rotation there are three backup times: April 29, April 30 in two forms, and May 1.
  // Keeping two drops only April 29. If the forms counted separately, May 1 and a single April 30
  // file would use up the limit.
  RollingFile f({.filename = dir / "x.log", .max_size_mb = 1, .max_backups = 2}, clock.AsClock());
  ASSERT_FALSE(f.Write(std::string(kMB, 'a')).err);
  ASSERT_FALSE(f.Write("b").err);
  f.WaitForCleanerForTest();
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"x-2024-04-30T00-00-00.000.log", "x-2024-04-30T00-00-00.000.log.gz",
                                      "x-2024-05-01T08-30-00.123.log", "x.log"}));
}

TEST(RollingFileTest, AcceptsAnyBytes) {
  TempDir dir;
  RollingFile f({.filename = dir / "bin.log"});
  std::string all;
  // Covers NUL, newline and bytes that are not valid UTF-8; the file must hold them unchanged,
  // with nothing added.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_FALSE(f.Write(all).err);
  EXPECT_EQ(ReadFile(dir / "bin.log"), all);
}

TEST(RollingFileTest, UnwritablePlaceIsAnErrorEveryTime) {
  TempDir dir;
  testing::WriteFile(dir / "file", "");
  // "file" is a regular file, so no directory or log can be made beneath it, whatever rights the
  // user running the test has.
  RollingFile f({.filename = dir / "file/x.log"});
  // The second round shows that a failed open leaves nothing behind that a later write would take
  // for an open file.
  for (int i = 0; i < 2; ++i) {
    Written w = f.Write("x");
    EXPECT_TRUE(w.err);
    EXPECT_EQ(w.n, 0);
  }
}

}  // namespace
}  // namespace mesh::log
