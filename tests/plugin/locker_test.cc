#include "mesh/plugin/locker.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mesh::plugin {
namespace {

class LockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/locker_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/mesh.lock";
    std::ofstream(path_) << "123";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Whether another process can take an exclusive (or shared) flock on the file right now.
  bool OtherProcessCanLock(int operation = LOCK_EX) const {
    const pid_t child = ::fork();
    if (child == 0) {
      Locker other(path_);
      auto r = operation == LOCK_EX ? other.TryLock() : other.TryRLock();
      ::_exit(r.err ? 2 : (r.value ? 0 : 1));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2);
    return WEXITSTATUS(status) == 0;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LockerTest, ExclusiveLockRefusesEveryOtherHolderUntilReleased) {
  Locker first(path_);
  auto locked = first.TryLock();
  ASSERT_FALSE(locked.err) << locked.err.Text();
  EXPECT_TRUE(locked.value);
  // Held again by the same locker: still held.
  EXPECT_TRUE(first.TryLock().value);

  // A second descriptor in this process and another process are refused, exclusive or shared.
  Locker second(path_);
  auto refused = second.TryLock();
  EXPECT_FALSE(refused.err);
  EXPECT_FALSE(refused.value);
  EXPECT_FALSE(second.TryRLock().value);
  EXPECT_FALSE(OtherProcessCanLock(LOCK_EX));
  EXPECT_FALSE(OtherProcessCanLock(LOCK_SH));

  EXPECT_FALSE(first.Unlock());
  EXPECT_TRUE(OtherProcessCanLock(LOCK_EX));
  EXPECT_TRUE(second.TryLock().value);
  // The content is never touched.
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "123");
}

TEST_F(LockerTest, SharedLocksGoTogetherAndKeepOutTheExclusiveOne) {
  Locker a(path_), b(path_), c(path_);
  EXPECT_TRUE(a.TryRLock().value);
  EXPECT_TRUE(b.TryRLock().value);
  EXPECT_TRUE(OtherProcessCanLock(LOCK_SH));
  EXPECT_FALSE(c.TryLock().value);
  EXPECT_FALSE(OtherProcessCanLock(LOCK_EX));
  EXPECT_FALSE(a.Unlock());
  EXPECT_FALSE(b.Unlock());
  EXPECT_TRUE(c.TryLock().value);
}

TEST_F(LockerTest, TheLockEndsWithTheLockerAndWithItsProcess) {
  {
    Locker held(path_);
    ASSERT_TRUE(held.TryLock().value);
    EXPECT_FALSE(OtherProcessCanLock());
  }
  EXPECT_TRUE(OtherProcessCanLock());

  // A process that ends without unlocking leaves the file free.
  const pid_t child = ::fork();
  if (child == 0) {
    static Locker* leaked = new Locker(path_);
    ::_exit(leaked->TryLock().value ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Locker after(path_);
  EXPECT_TRUE(after.TryLock().value);
}

TEST_F(LockerTest, FailuresAreErrorsAndUnlockWithoutALockIsNone) {
  Locker missing(dir_ + "/absent");
  auto r = missing.TryLock();
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_NE(r.err.Text().find("absent"), std::string::npos) << r.err.Text();
  EXPECT_FALSE(missing.Unlock());
  // A failed try holds nothing: the file made afterwards is taken.
  std::ofstream(dir_ + "/absent") << "";
  EXPECT_TRUE(missing.TryLock().value);
}

}  // namespace
}  // namespace mesh::plugin
