#include "mesh/macro/annotation.h"

#include <gtest/gtest.h>

namespace mesh::macro {
namespace {

// The registry's providers each give a fresh Att at every call: that is checked over every
// registered provider in the sidecar's registration test. Here: the record's own text.
TEST(AnnotationTest, StringIsTheRecordsIdentity) {
  auto a = std::make_shared<Att>(), b = std::make_shared<Att>();
  a->Name = b->Name = "fresh";
  EXPECT_NE(a->String(), b->String());
  EXPECT_EQ(a->String(), a->String());
  EXPECT_EQ(a->String().rfind("0x", 0), 0u);
  EXPECT_GT(a->String().size(), 2u);
  EXPECT_EQ(a->String().find_first_not_of("0123456789abcdef", 2), std::string::npos) << a->String();
  // A fresh record has only what was set: every other field is empty.
  EXPECT_EQ(a->Priority, 0);
  EXPECT_FALSE(a->Prototype);
  EXPECT_TRUE(a->Alias.empty());
  EXPECT_TRUE(a->Pattern.empty());
  EXPECT_FALSE(a->Constructor);
}

TEST(AnnotationTest, TextsAndHolders) {
  Rtt r;
  r.Name = "mesh.devops.distribute";
  EXPECT_EQ(r.String(), "mesh.devops.distribute.");
  r.Version = "1.0";
  EXPECT_EQ(r.String(), "mesh.devops.distribute.1.0");

  auto att = std::make_shared<Att>();
  SPIAnnotation spi(att);
  EXPECT_EQ(spi.Att(), att);
  MPSAnnotation mps(std::make_shared<Stt>());
  EXPECT_EQ(mps.String().rfind("0x", 0), 0u);
}

TEST(AnnotationTest, FixedBindings) {
  struct Row {
    const Btt& b;
    const char* topic;
    const char* code;
  };
  const Row rows[] = {{MetadataRegistrationEvent(), "mesh.registry.event.metadata", "*"},
                      {SystemClockEvent(), "mesh.schedule.system.clock", "*"},
                      {TCPRegisterEvent(), "mesh.tcp.register", ""}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.b.Topic, r.topic);
    EXPECT_EQ(r.b.Code, r.code);
    EXPECT_TRUE(r.b.Version.empty() && r.b.Proto.empty() && r.b.Codec.empty());
    EXPECT_EQ(r.b.Flags, 0);
    EXPECT_EQ(r.b.Timeout, 0);
  }
}

}  // namespace
}  // namespace mesh::macro
