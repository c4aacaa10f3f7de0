// Detection results created by type name, and the base class's answers for
// results that cannot be read or written.
#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include "GestraTestMarkers.hpp"

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace
{
  const Gestra::CVFactory<Gestra::CVResults>::FactoryRegistrator
    cvFactoryTestRegistration(GestraTest::TestMarkers::typeName, [] { return new GestraTest::TestMarkers(); });

  /// Results that implement only the pure operations.
  class CVFactoryTestPlainResults : public Gestra::CVResults
  {
  public:
    CVFactoryTestPlainResults() : CVResults("PlainResults") {}
    void clearResults() override {}
    bool removeMarker(Gestra::ObjectId) override { return false; }
    Gestra::MarkerData* marker(int) override { return nullptr; }
    size_t markerCount() const override { return 0; }
  };
} // namespace

TEST(CVFactoryTest, CreatesByExactName)
{
  auto& factory = Gestra::CVFactory<Gestra::CVResults>::instance();
  EXPECT_EQ(&factory, &Gestra::CVFactory<Gestra::CVResults>::instance());
  std::unique_ptr<Gestra::CVResults> created(factory.create("TestMarkers"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->type(), "TestMarkers");
  EXPECT_EQ(created->markerCount(), 0u);
  EXPECT_NE(dynamic_cast<GestraTest::TestMarkers*>(created.get()), nullptr);
  EXPECT_EQ(factory.create("testmarkers"), nullptr);
  EXPECT_EQ(factory.create("TestMarkers "), nullptr);
  EXPECT_EQ(factory.create(""), nullptr);

  // A second registration under a taken name changes nothing.
  EXPECT_FALSE(factory.registerFactory("TestMarkers", [] { return new CVFactoryTestPlainResults(); }));
  std::unique_ptr<Gestra::CVResults> again(factory.create("TestMarkers"));
  EXPECT_NE(dynamic_cast<GestraTest::TestMarkers*>(again.get()), nullptr);
}

// The base class cannot read or write: it says so with the class's name.
TEST(CVFactoryTest, BaseReadAndWriteAreUnimplemented)
{
  TestSupport::LogCapture capture;
  CVFactoryTestPlainResults plain;
  EXPECT_FALSE(plain.canReadAndWrite());
  EXPECT_FALSE(plain.read(nullptr));
  plain.write(nullptr);
  const QStringList errors = capture.texts(Torvik::Trace::ERROR);
  ASSERT_EQ(errors.size(), 2);
  EXPECT_TRUE(errors[0].startsWith("CVResults::read # Unimplemented for ")) << errors[0].toStdString();
  EXPECT_TRUE(errors[0].contains("CVFactoryTestPlainResults")) << errors[0].toStdString();
  EXPECT_TRUE(errors[1].startsWith("CVResults::write # Unimplemented for ")) << errors[1].toStdString();

  // Copies carry the type name.
  CVFactoryTestPlainResults copy = plain;
  EXPECT_EQ(copy.type(), "PlainResults");
}
