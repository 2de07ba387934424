// Tests of Any's read-only views and of the description of std::chrono::nanoseconds.
#include "mesh/macro/any.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace mesh::macro {
namespace {

TEST(AnyTest, ViewsReadButGiveNoWritableAccess) {
  const std::string text = "held";
  Any view = Any::View(text);
  EXPECT_EQ(view.type(), TypeOf<std::string>());
  EXPECT_TRUE(view.HasValue());
  EXPECT_TRUE(view.ReadOnly());
  // Pointer equality shows that the view refers to text itself and holds no copy of it, so text
  // has to outlive the view and its copies.
  EXPECT_EQ(view.Ptr(), &text);
  const Any& as_const = view;
  ASSERT_TRUE(as_const.As<std::string>());
  EXPECT_EQ(*as_const.As<std::string>(), "held");
  // Constness picks the overload: through as_const the text can be read, while the same call on
  // the non-const view asks for write access and gets null.
  EXPECT_FALSE(view.As<std::string>());
  EXPECT_FALSE(view.MutablePtr());
  Any copy = view;  // copies stay views
  EXPECT_TRUE(copy.ReadOnly());
  EXPECT_FALSE(copy.MutablePtr());

  std::string plain = "p";
  Any ref = Any::Ref(&plain);
  EXPECT_FALSE(ref.ReadOnly());
  EXPECT_EQ(ref.MutablePtr(), &plain);
  EXPECT_FALSE(Any::Of(plain).ReadOnly());
}

TEST(AnyTest, NanosecondsAreASigned64BitCount) {
  const Type* t = TypeOf<std::chrono::nanoseconds>();
  EXPECT_EQ(t->kind, Kind::kInt64);
  EXPECT_EQ(t->name, "time.Duration");
  Any d = Any::Of(std::chrono::nanoseconds(-7));
  // Reads the storage as a plain int64_t, which holds only while the duration is described as
  // kInt64.
  EXPECT_EQ(*static_cast<const int64_t*>(d.Ptr()), -7);
  Any zero = Any::Zero(t);
  // Destination first, then source: the -7 in d overwrites the zero made from the same
  // description.
  t->copy(zero.MutablePtr(), d.Ptr());
  EXPECT_EQ(*zero.As<std::chrono::nanoseconds>(), std::chrono::nanoseconds(-7));
  EXPECT_EQ(TypeOf<std::shared_ptr<std::chrono::nanoseconds>>()->name, "*time.Duration");
}

}  // namespace
}  // namespace mesh::macro
