/*
 * Checks that errors carry a code, a message and the position of the statement that made them, and
 * that these survive wrapping, parsing and unwrapping. Expected positions come from __LINE__ in
 * the tests themselves, so a call and the __LINE__ that stands for it must keep their distance
 * when the code is moved or reformatted. Text() is expected to read as message, colon, position,
 * while Parse gives the message without the position of the outermost cause. The tests share no
 * state and can run in any order.
 */
#include "mesh/cause/error.h"

#include <gtest/gtest.h>

namespace mesh::cause {
namespace {

// The position as errors write it: the file's base name and the line, so Here(12) is
// "error_test.cc:12". Renaming the file breaks these expectations.
std::string Here(int line) { return "error_test.cc:" + std::to_string(line); }

TEST(MeshCodeTest, TableIsByteExact) {
  struct Row {
    // A reference, so each row checks the library's own code object and not a copy of it.
    const MeshCode& code;
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {Success, "E0000000000", "请求成功"},
      {Validate, "E0000000400", "请求非法"},
      {Unauthorized, "E0000000403", "请求资源未被授权"},
      {NotFound, "E0000000404", "请求资源不存在"},
      {SystemError, "E0000000500", "系统异常"},
      {ServiceUnavailable, "E0000000503", "循环请求服务不可达"},
      {Unknown, "E0000000520", "未知异常"},
      {Compatible, "E0000000600", "系统不兼容"},
      {Timeout, "E0000000601", "请求超时"},
      {NoProvider, "E0000000602", "无服务实例"},
      {NetUnavailable, "E0000000607", "网络不通"},
      {CryptCodecError, "E0000000616", "报文编解码异常"},
      {NoService, "E0000000617", "下游版本不匹配服务不存在"},
      {NetNotWeave, "E0000000618", "节点或机构未组网"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.code.GetCode(), r.text);
    EXPECT_EQ(r.code.GetMessage(), r.message);
    Error e = r.code.Error();
    // The error was made one line above, hence the 1 taken off; a line put between the two would
    // make the expected position wrong.
    int line = __LINE__ - 1;
    EXPECT_EQ(Coder(e), r.text);
    EXPECT_EQ(e.Text(), std::string(r.message) + ":" + Here(line));
  }
}

TEST(CauseTest, ConstructorsRecordTheCallingStatement) {
  struct Row {
    Error err;
    // Filled by __LINE__ on the same source line as the constructor call, so a row must not be
    // wrapped over two lines.
    int line;
    const char* code;
    const char* message;
  };
  // Each constructor names the line that called it, the shorthands included.
  const Row rows[] = {
      {Errorf("a %d", 1), __LINE__, "E0000000500", "a 1"},
      {ValidateErrorf("v %s", "x"), __LINE__, "E0000000400", "v x"},
      {NotFoundErrorf("nf"), __LINE__, "E0000000404", "nf"},
      {NotImplementError(), __LINE__, "E0000000600", "API not implement now! "},
      {NoImplement("json"), __LINE__, "E0000000600", "json not present. "},
      {Errorable(Timeout), __LINE__, "E0000000601", "请求超时"},
      {Errorcf(NoService, "ns %v", true), __LINE__, "E0000000617", "ns true"},
      {CompatibleError("c %s", "y"), __LINE__, "E0000000600", "c y"},
      {ValidateError(Error::Plain("p")), __LINE__, "E0000000400", "p"},
      {NotFoundError(Error::Plain("p")), __LINE__, "E0000000404", "p"},
      {UnauthorizedError(Error::Plain("p")), __LINE__, "E0000000403", "p"},
      {TimeoutError(Error::Plain("p")), __LINE__, "E0000000601", "p"},
      {ErrorOf(Error::Plain("platform")), __LINE__, "E0000000500", "platform"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(Coder(r.err), r.code);
    EXPECT_EQ(r.err.As<Cause>()->At(), Here(r.line));
    EXPECT_EQ(r.err.Text(), std::string(r.message) + ":" + Here(r.line));
    // Parse must give the bare message: for the first row "a 1", where Text() has the position
    // appended.
    CodeMessage cm = Parse(r.err);
    EXPECT_EQ(cm.code, r.code);
    EXPECT_EQ(cm.message, r.message);
  }
}

// Wrapping no error still makes an error: the given code stays, and "Unknown" stands in for the
// missing message.
TEST(CauseTest, ErrorcWithoutInnerReadsUnknown) {
  Error e = Errorc(NotFound, Error());
  int line = __LINE__ - 1;
  EXPECT_EQ(e.As<Cause>()->GetMessage(), "Unknown");
  EXPECT_EQ(e.Text(), "Unknown:" + Here(line));
}

TEST(CauseTest, ErrorOfKeepsNoneAndCauses) {
  EXPECT_FALSE(ErrorOf(Error()));
  Error inner = NotFoundErrorf("x");
  Error again = ErrorOf(inner);
  // Same compares identity: a Cause passes through unwrapped and keeps its first position, where a
  // new wrapping would have added a second one.
  EXPECT_TRUE(again.Same(inner));
  EXPECT_EQ(again.Text(), inner.Text());
}

TEST(CauseTest, CoderAndParse) {
  // No error reads as the success code, while a plain error, which has no code of its own, reads
  // as the system error.
  EXPECT_EQ(Coder(Error()), "E0000000000");
  EXPECT_EQ(Coder(Error::Plain("x")), "E0000000500");
  EXPECT_EQ(Coder(NoImplement("x")), "E0000000600");

  CodeMessage plain = Parse(Error::Plain("disk full"));
  EXPECT_EQ(plain.code, "E0000000500");
  EXPECT_EQ(plain.message, "disk full");

  // The message of an outer Cause holds the inner Cause's whole text, position included.
  Error inner = Errorf("inner");
  int line = __LINE__ - 1;
  CodeMessage outer = Parse(Errorc(Timeout, inner));
  EXPECT_EQ(outer.code, "E0000000601");
  // Parse removes only the outer position. The inner one is part of the outer message by then, so
  // it stays.
  EXPECT_EQ(outer.message, "inner:" + Here(line));
}

TEST(CauseTest, DeErrorFollowsTheChain) {
  Error platform = Error::Plain("e");
  Error chain = Errorc(Timeout, Errorc(NoProvider, platform));
  // Both wrappings, Timeout and then NoProvider, are followed down to the very error that was put
  // in, not to an equal copy.
  EXPECT_TRUE(DeError(chain).Same(platform));
  // A chain with nothing at its end gives no error, although the outer Cause itself is one.
  EXPECT_FALSE(DeError(Errorc(NotFound, Error())));
  EXPECT_FALSE(DeError(Error()));
  EXPECT_TRUE(DeError(platform).Same(platform));
}

TEST(CauseTest, CallerNamesTheCallingLine) {
  // The call and __LINE__ share a line, so no offset is needed here.
  EXPECT_EQ(Caller(), Here(__LINE__));
  EXPECT_EQ(Position(Where::current()), Here(__LINE__));
}

}  // namespace
}  // namespace mesh::cause
