// ServerRegistrationTest.cpp - the once-only registration of the canvas
// operators with the configured colour presets (run in a child process of
// its own, since it changes every later canvas of the process), and the
// data model's value types.
#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/operators/AutoPinServerDocumentOperator.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Tandel/documents/ServerDocument.hpp>

#include <Attrix/AttributeAsset.hpp>
#include <Attrix/Node.hpp>

#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace
{
  bool sameColors(const std::vector<Torvik::ColorPMA>& a, const std::vector<Torvik::ColorPMA>& b)
  {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].red() != b[i].red() || a[i].green() != b[i].green() || a[i].blue() != b[i].blue() ||
          a[i].alpha() != b[i].alpha())
        return false;
    return true;
  }

  /// The operators a new canvas gets and the delay of its pinning (0 when
  /// it has none).
  std::pair<int, float> canvasOperators(const Wendrel::TypeRegistry& registry)
  {
    auto document = Tandel::ServerDocument::create(registry, nullptr);
    document->setDocumentType(Fabrel::SharedCanvas::documentType());
    float delay = 0.0f;
    if (!document->operators().isEmpty())
      if (auto* pin = dynamic_cast<Fabrel::AutoPinServerDocumentOperator*>(document->operators().front().get()))
        delay = pin->delaySeconds();
    return {int(document->operators().size()), delay};
  }

  /// Runs in the child: 0 when every check holds, else the number of the
  /// first that failed (said on standard error).
  int registerTwice()
  {
    const auto fail = [](int code, const char* what) {
      std::fprintf(stderr, "check %d failed: %s\n", code, what);
      return code;
    };
    Wendrel::TypeRegistry registry;
    if (canvasOperators(registry).first != 0)
      return fail(1, "operators before the registration");
    Fabrel::ColorPresetDefaults first;
    first.annotationPresets = {Torvik::ColorPMA(Torvik::Color("#102030"))};
    Fabrel::registerTessaryServerOperators(2.5f, first);
    if (canvasOperators(registry) != std::pair<int, float>(4, 2.5f))
      return fail(2, "four operators, the pinning made with 2.5 s");
    if (!sameColors(Fabrel::configuredColorPresetDefaults().annotationPresets, first.annotationPresets) ||
        !Fabrel::configuredColorPresetDefaults().noteBackgroundPresets.empty())
      return fail(3, "the configured lists");

    TestSupport::LogCapture log;
    Fabrel::ColorPresetDefaults second;
    second.annotationPresets = {Torvik::ColorPMA(Torvik::Color("#ff0000")), Torvik::ColorPMA(Torvik::Color("#00ff00"))};
    second.noteBackgroundPresets = {Torvik::ColorPMA(Torvik::Color("#0000ff"))};
    Fabrel::registerTessaryServerOperators(0.0f, second);
    if (log.texts(Torvik::Trace::ERROR) !=
        QStringList({"Fabrel::registerTessaryServerOperators called more than once!"}))
      return fail(4, "the error of the second call");
    if (canvasOperators(registry) != std::pair<int, float>(4, 2.5f))
      return fail(5, "the second call changed the operators");
    if (!sameColors(Fabrel::configuredColorPresetDefaults().annotationPresets, first.annotationPresets) ||
        !Fabrel::configuredColorPresetDefaults().noteBackgroundPresets.empty())
      return fail(6, "the second call changed the lists");
    if (!sameColors(Fabrel::effectiveColorPresetDefaults().noteBackgroundPresets,
                    Fabrel::SharedCanvas::noteBackgroundPresetsDefaults()))
      return fail(7, "the effective note background list");
    return 0;
  }

  QByteArray encoded(const Wendrel::TypeRegistry& registry, Attrix::Attribute& attribute, unsigned int& typeId)
  {
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = registry.createSerializer(&attribute, typeId, valueSize);
    if (!serializer)
      return QByteArray();
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    serializer(writer);
    return bundle.packet();
  }
} // namespace

// The first call registers the operators and stores the lists; a second
// call, with other lists and another delay, logs the error and changes
// nothing.
TEST(TessaryServerOperators, SecondCallChangesNothing)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(registerTwice()), ::testing::ExitedWithCode(0), "");
}

// After `registerTypes` an asset-file attribute is written with the asset
// type id and the very bytes of an asset attribute of the same text.
TEST(TessaryServerOperators, RegisterTypesWritesAssetFilesAsAssets)
{
  Wendrel::TypeRegistry registry;
  Fabrel::registerTypes(registry);
  Attrix::Node host;
  const QString hash = QStringLiteral("0123456789abcdef");
  Fabrel::AssetFile file(host, "source");
  file.setValue(hash, Attrix::Attribute::USER);
  Attrix::AttributeAsset asset(&host, "asset", hash);
  asset.setValue(hash, Attrix::Attribute::USER);
  unsigned int fileType = 0;
  unsigned int assetType = 0;
  const QByteArray fileBytes = encoded(registry, file, fileType);
  const QByteArray assetBytes = encoded(registry, asset, assetType);
  EXPECT_EQ(fileType, Wendrel::WireTypeId::Asset);
  EXPECT_EQ(assetType, Wendrel::WireTypeId::Asset);
  EXPECT_FALSE(fileBytes.isEmpty());
  EXPECT_EQ(fileBytes, assetBytes);
}
