// The file calls against real files: what stat tells, removal, temporary files, the rewind, the
// listing of a directory and advisory locks.
#include "mesh/sys/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../log/testing.h"

namespace mesh::sys {
namespace {

using log::testing::TempDir;

// Makes the file path holding bytes with mode (whatever the creation mask).
void Make(const std::string& path, std::string_view bytes, unsigned mode) {
  // A failed ASSERT in here leaves Make only. The calling test goes on with the failure recorded,
  // so later errors in it may follow from this one.
  auto [fd, err] = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(WriteFully(fd, bytes, path));
  // open takes the bits of the creation mask away from mode: under a mask of 077, a file asked for
  // as 0640 would come out as 0600. fchmod is not subject to the mask.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(Close(fd), 0);
}

TEST(FileTest, StatTellsSizeModeKindAndIdentity) {
  TempDir dir;
  Make(dir / "f", "hello", 0640);
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    Sys<FileInfo> got;
    int err;
    uint64_t size;
    unsigned mode;
    bool directory;
  };
  // The calls run while the table is built, so the file and the link have to exist before this
  // point.
  const Case cases[] = {
      {"file", Stat(dir / "f"), 0, 5, 0640, false},
      {"link followed", Stat(dir / "link"), 0, 5, 0640, false},
      {"directory", Stat(dir.path()), 0, 0, 0700, true},
      {"missing", Stat(dir / "missing"), ENOENT, 0, 0, false},
      {"missing link", LinkStat(dir / "missing"), ENOENT, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.err, c.err);
    // A directory's size depends on the file system, so for directories the kind alone is
    // compared. Failed calls are held to leave directory false.
    if (c.err != 0 || c.directory) {
      EXPECT_EQ(c.got.value.directory, c.directory);
      continue;
    }
    EXPECT_EQ(c.got.value.size, c.size);
    EXPECT_EQ(c.got.value.mode, c.mode);
    EXPECT_FALSE(c.got.value.directory);
  }
  // The link itself is not the file: its size is the length of the path it holds.
  const Sys<FileInfo> link = LinkStat(dir / "link");
  ASSERT_EQ(link.err, 0);
  EXPECT_EQ(link.value.size, (dir / "f").size());
  EXPECT_NE(link.value.inode, Stat(dir / "f").value.inode);

  // A descriptor names the file it was opened on, also once another file takes its path.
  const Sys<int> fd = Open(dir / "f", O_RDONLY);
  ASSERT_EQ(fd.err, 0);
  const Sys<FileInfo> held = StatFd(fd.value);
  ASSERT_EQ(held.err, 0);
  EXPECT_EQ(held.value.device, Stat(dir / "f").value.device);
  EXPECT_EQ(held.value.inode, Stat(dir / "f").value.inode);
  // The open descriptor keeps the removed file's inode in use, so the new file at the same path
  // cannot be given the same number. Without it, the comparison of inodes below could fail by
  // chance.
  ASSERT_EQ(Remove(dir / "f"), 0);
  Make(dir / "f", "other", 0600);
  EXPECT_EQ(StatFd(fd.value).value.size, 5u);
  // "hello" and "other" are both 5 bytes long, so the size cannot tell which file the descriptor
  // names; the inode can.
  EXPECT_NE(StatFd(fd.value).value.inode, Stat(dir / "f").value.inode);
  EXPECT_EQ(Close(fd.value), 0);
  EXPECT_EQ(StatFd(-1).err, EBADF);
}

TEST(FileTest, RemoveTakesTheNameAndSaysWhyNot) {
  TempDir dir;
  Make(dir / "f", "x", 0600);
  EXPECT_EQ(Remove(dir / "f"), 0);
  EXPECT_EQ(Stat(dir / "f").err, ENOENT);
  EXPECT_EQ(Remove(dir / "f"), ENOENT);
  // The directory is empty by now and is refused all the same, with the errno that Linux's unlink
  // gives for directories.
  EXPECT_EQ(Remove(dir.path()), EISDIR);
}

TEST(FileTest, ATempFileIsNewPrivateAndClosedOnExec) {
  TempDir dir;
  std::string first = dir / "t-XXXXXX";
  // MakeTempFile writes the chosen name back into the string it is given, so each call needs its
  // own copy of the pattern.
  std::string second = first;
  const Sys<int> a = MakeTempFile(&first);
  const Sys<int> b = MakeTempFile(&second);
  ASSERT_EQ(a.err, 0);
  ASSERT_EQ(b.err, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(Stat(first).value.mode, 0600u);
  EXPECT_NE(::fcntl(a.value, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(Close(a.value), 0);
  EXPECT_EQ(Close(b.value), 0);
  // Without the run of X's there is nothing to replace, which is an error rather than a file under
  // the fixed name.
  std::string no_pattern = dir / "t";
  EXPECT_EQ(MakeTempFile(&no_pattern).err, EINVAL);
}

TEST(FileTest, RewindGivesTheSizeAndReadsFromTheStart) {
  TempDir dir;
  const Sys<int> fd = Open(dir / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(fd.err, 0);
  ASSERT_EQ(WriteAll(fd.value, "abcdef").err, 0);
  // The write left the offset at 6, the end of the file. The Read below would give 0 bytes if
  // Rewind told the size without moving the offset back.
  const Sys<uint64_t> size = Rewind(fd.value);
  EXPECT_EQ(size.err, 0);
  EXPECT_EQ(size.value, 6u);
  char buf[16];
  const Sys<size_t> got = Read(fd.value, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got.value), "abcdef");
  EXPECT_EQ(Close(fd.value), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe has no offset to move, so the seek error must come through.
  EXPECT_EQ(Rewind(p[0]).err, ESPIPE);
  EXPECT_EQ(Close(p[0]), 0);
  EXPECT_EQ(Close(p[1]), 0);
}

TEST(FileTest, DirNamesListsEveryEntryButTheDots) {
  TempDir dir;
  Make(dir / "b", "", 0600);
  Make(dir / ".hidden", "", 0600);
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  Sys<std::vector<std::string>> names = DirNames(dir.path());
  ASSERT_EQ(names.err, 0);
  // Directory entries come in no promised order, so they are sorted before the comparison; the dot
  // sorts ahead of the letters.
  std::sort(names.value.begin(), names.value.end());
  EXPECT_EQ(names.value, (std::vector<std::string>{".hidden", "a", "b"}));
  EXPECT_EQ(DirNames(dir / "missing").err, ENOENT);
  EXPECT_EQ(DirNames(dir / "b").err, ENOTDIR);
}

TEST(FileTest, ALockKeepsOutAnotherOpeningUntilReleased) {
  TempDir dir;
  Make(dir / "lock", "", 0600);
  // These locks belong to an opening of the file, not to the process, so two calls of Open are
  // enough to stand for two competing holders. A duplicate of one descriptor would share its lock.
  const Sys<int> one = Open(dir / "lock", O_RDONLY);
  const Sys<int> two = Open(dir / "lock", O_RDONLY);
  ASSERT_EQ(one.err, 0);
  ASSERT_EQ(two.err, 0);
  EXPECT_EQ(LockFile(one.value, LOCK_EX | LOCK_NB), 0);
  // LOCK_NB is needed here: this same thread holds the other lock, so a waiting call would never
  // return.
  EXPECT_EQ(LockFile(two.value, LOCK_EX | LOCK_NB), EWOULDBLOCK);
  EXPECT_EQ(LockFile(two.value, LOCK_SH | LOCK_NB), EWOULDBLOCK);
  EXPECT_EQ(LockFile(one.value, LOCK_UN), 0);
  // The exclusive lock is gone, so a shared one is granted.
  EXPECT_EQ(LockFile(two.value, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(LockFile(one.value, LOCK_SH | LOCK_NB), 0);  // shared with the other
  EXPECT_EQ(Close(one.value), 0);
  EXPECT_EQ(Close(two.value), 0);
  EXPECT_EQ(LockFile(-1, LOCK_UN), EBADF);
}

}  // namespace
}  // namespace mesh::sys
