// NodeTypeFileTest.cpp - the shipped "zorv-tessary" node-type file declares
// every item type of this library with each stored attribute under a type
// that the attribute's wire type fits.
#include "ItemTestSupport.hpp"

#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <gtest/gtest.h>

TEST(NodeTypeFile, DeclaresEveryItemAttribute)
{
  Tandel::ServerDocumentNodeTypes types("zorv-tessary");
  ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(
    types, QStringLiteral(FABREL_SOURCE_DIR "/data/TessaryAssets/server/zorv-tessary.sql")));
  EXPECT_TRUE(types.hasType("tessary_shared_canvas"));
  Wendrel::TypeRegistry registry;
  // Without the registration the exact-class lookup misses the asset-file
  // class and a type test takes it for plain text.
  {
    Attrix::Node host(nullptr, "host");
    Fabrel::AssetFile file(host, "source");
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    ASSERT_TRUE(registry.createSerializer(&file, typeId, valueSize));
    EXPECT_EQ(typeId, Wendrel::WireTypeId::Text);
    Fabrel::AssetFile::registerType(registry);
    ASSERT_TRUE(registry.createSerializer(&file, typeId, valueSize));
    EXPECT_EQ(typeId, Wendrel::WireTypeId::Asset);
  }
  auto factory = ItemTest::itemFactory();
  int checked = 0;
  for (const auto& [typeName, creator] : factory->factories())
  {
    if (!typeName.startsWith("tessary_"))
      continue;
    SCOPED_TRACE(typeName.constData());
    const Tandel::ServerNodeTypeDefinition* definition = types.findType(typeName);
    ASSERT_NE(definition, nullptr);
    std::unique_ptr<Tandel::Element> item = creator();
    // The newest server attaches every version-gated attribute.
    const Torvik::VersionString newest(QStringLiteral("26.09.5"));
    if (auto* note = dynamic_cast<Fabrel::Note*>(item.get()))
      note->attachForServerVersion(newest);
    if (auto* asset = dynamic_cast<Fabrel::Asset*>(item.get()))
      asset->attachForServerVersion(newest);
    for (const auto& [name, attribute] : item->attributes())
    {
      // A tuple is sent under its own name, never its components.
      if (name == "id" || !attribute->isSerializable() || attribute->ownerShorthand())
        continue;
      if (name == "points")
      {
        // Stroke lists travel through the client's vector link, not a
        // registry serializer: the declaration is checked directly.
        const int index = definition->indexOfAttribute(name);
        ASSERT_GE(index, 0);
        EXPECT_EQ(definition->attribute(index).type, Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::BezierNode);
        ++checked;
        continue;
      }
      unsigned int typeId = 0;
      unsigned int valueSize = 0;
      ASSERT_TRUE(registry.createSerializer(attribute, typeId, valueSize)) << name.constData();
      EXPECT_NE(definition->attributeTypeDefinition(name, typeId), nullptr)
        << name.constData() << " of wire type " << typeId;
      ++checked;
    }
  }
  EXPECT_GT(checked, 90);
}
