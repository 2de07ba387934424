// The plain logger.
#include "mesh/log/plain.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mesh/macro/plain_context.h"
#include "testing.h"

namespace mesh::log {
namespace {

using testing::Ids;

class PlainLoggerTest : public ::testing::Test {
 protected:
  // Plain lines show local time. With the fixed zone the manual clock's start, 08:30 UTC, always
  // prints as 16:30, whatever zone the machine is in.
  void SetUp() override { testing::UseFixedZone(); }
  std::shared_ptr<testing::CaptureSink> out_ = std::make_shared<testing::CaptureSink>();
  testing::ManualClock clock_;
  // Must stay the last member: its initializer uses out_ and clock_, and members are built in the
  // order they are declared.
  StdLogger nop_{Level::kInfo, out_, clock_.AsClock()};
};

// The ids are printed as trace#span, here T1#0.1. The pair k=v is taken out of the format
// arguments and does not appear in the plain line at all.
TEST_F(PlainLoggerTest, LineForm) {
  auto ids = std::make_shared<Ids>();
  // The position and the call share one line.
  // clang-format off
  auto here = cause::Where::current(); nop_.Info(ids, "hello %s %d%%", "x", 7, KV("k", "v"));
  // clang-format on
  EXPECT_EQ(out_->Text(),
            "[mesh] 2024-05-01 16:30:00 [info] T1#0.1 hello x 7% " + cause::Position(here) + "\n");
}

// With no ids given, only the separator # is left. The % inside the argument is not read as a
// format a second time.
TEST_F(PlainLoggerTest, OwnContextShowsALoneHash) {
  // The position and the call share one line.
  // clang-format off
  auto here = cause::Where::current(); nop_.Warn0("%s", "100% as it stands");
  // clang-format on
  EXPECT_EQ(out_->Text(),
            "[mesh] 2024-05-01 16:30:00 [warn] # 100% as it stands " + cause::Position(here) + "\n");
}

// Mask 15 is the bits 1, 2, 4 and 8, for fatal, error, warn and info. Debug (31) and stack (63)
// need higher bits. Catch is dropped as well because it logs at the level "all" (127), not at
// error.
TEST_F(PlainLoggerTest, MaskFifteenWritesFatalToInfoOnly) {
  nop_.Debug0("d");
  nop_.Stack0("s");
  nop_.Catch(cause::Errorf("caught"), cause::Where::current());
  nop_.Print(nullptr, Level::kAll, "all", {});
  EXPECT_EQ(out_->Text(), "");
  nop_.Fatal0("f");  // the process goes on
  nop_.Error0("e");
  nop_.Info0("i");
  std::string text = out_->Text();
  EXPECT_NE(text.find("[fatal] # f "), std::string::npos);
  EXPECT_NE(text.find("[error] # e "), std::string::npos);
  EXPECT_NE(text.find("[info] # i "), std::string::npos);
}

TEST_F(PlainLoggerTest, LevelReplacesTheMask) {
  nop_.Level(Level::kAll);
  nop_.Catch(cause::Error::Plain("oops %d"), cause::Where::current());
  nop_.Stack0("deep");
  EXPECT_NE(out_->Text().find("[all] # oops %d "), std::string::npos);
  EXPECT_NE(out_->Text().find("[stack] # deep "), std::string::npos);
  // A later call narrows the mask again: only bit 1 is left, so even an error is dropped.
  nop_.Level(Level::kFatal);
  nop_.Error0("dropped");
  EXPECT_EQ(out_->Text().find("dropped"), std::string::npos);
}

TEST_F(PlainLoggerTest, PanicThrowsToTheCaller) {
  EXPECT_THROW(nop_.Panic(cause::Error::Plain("broken"), cause::Where::current()), std::runtime_error);
}

TEST_F(PlainLoggerTest, WriterPassesBytesUnchanged) {
  Written w = nop_.Writer().Write("raw \x01\xff bytes");
  // 4 bytes for "raw ", 2 for the escapes and 6 for " bytes" make 12. The writer adds no prefix,
  // position or newline.
  EXPECT_EQ(w.n, 12);
  EXPECT_EQ(out_->Text(), "raw \x01\xff bytes");
  EXPECT_EQ(nop_.Name(), "std");
}

TEST(LevelTest, NamesAndBits) {
  // Names belong to the full cumulative masks only. The single bit 2 is not "error" (that is 3),
  // so it falls back to "all", as 0 does.
  const std::pair<int64_t, std::string_view> names[] = {{1, "fatal"}, {3, "error"},  {7, "warn"},
                                                        {15, "info"}, {31, "debug"}, {63, "stack"},
                                                        {127, "all"}, {2, "all"},    {0, "all"}};
  for (const auto& [mask, name] : names) EXPECT_EQ(String(static_cast<Level>(mask)), name) << mask;
  // A level is on when the mask holds its bits: 3 lies within 15, but 31 needs bit 16, which 15
  // lacks.
  EXPECT_TRUE(Is(Level::kInfo, 15));
  EXPECT_TRUE(Is(Level::kError, 15));
  EXPECT_FALSE(Is(Level::kDebug, 15));
  EXPECT_EQ(cause::Sprintf("%v", Level::kWarn), "warn");
}

TEST(Split0Test, PairsLeaveTheFormatArguments) {
  Pair a = KV("a", 1);
  Pair b = KV("b", "two");
  int n = 5;
  const cause::Arg args[] = {internal::ToArg(a), internal::ToArg(n), internal::ToArg(b),
                             internal::ToArg("x")};
  Fields f = Split0(nullptr, args);
  ASSERT_EQ(f.args.size(), 2u);
  EXPECT_EQ(f.args[0].i, 5);
  EXPECT_EQ(f.args[1].s, "x");
  ASSERT_EQ(f.pairs.size(), 2u);
  // Compares addresses, not contents: the fields point at the caller's own pairs, so the pairs
  // must outlive the Fields value. Both lists keep the order of the arguments.
  EXPECT_EQ(f.pairs[0], &a);
  EXPECT_EQ(f.pairs[1], &b);
}

}  // namespace
}  // namespace mesh::log
