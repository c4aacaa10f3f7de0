// CanvasNodeTypesTest.cpp - the canvas type file and the classes of the
// canvas root, the bookmarks and the transient tree agree both ways: every
// attribute a class sends is declared under a type its wire type fits, and
// every declared attribute is one the class has; the transient tree's types
// are transient, the stored ones are not.
#include <Fabrel/canvas/Bookmark.hpp>
#include <Fabrel/canvas/BookmarkContainer.hpp>
#include <Fabrel/canvas/Connection.hpp>
#include <Fabrel/canvas/Interaction.hpp>
#include <Fabrel/canvas/Leadership.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/canvas/View.hpp>

#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/elements/Element.hpp>

#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include <functional>
#include <memory>

using namespace Fabrel;

namespace
{
  struct Row
  {
    const char* typeName;
    bool transient;
    std::function<std::unique_ptr<Tandel::Element>()> make;
    /// Declared without being an attribute of the class, with the reason.
    QStringList declaredOnly;
  };

  template <typename T>
  std::unique_ptr<Tandel::Element> canvasNodeTypesMake()
  {
    return std::make_unique<T>();
  }
} // namespace

TEST(CanvasNodeTypes, FileAndClassesAgreeBothWays)
{
  TestSupport::LogCapture log;
  Tandel::ServerDocumentNodeTypes types("zorv-tessary");
  ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(
    types, QStringLiteral(FABREL_SOURCE_DIR "/data/TessaryAssets/server/zorv-tessary.sql")));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
  const Row rows[] = {
    // The engine's own viewer tests title their canvas roots.
    {"tessary_shared_canvas", false, canvasNodeTypesMake<SharedCanvas>, {"title"}},
    {"tessary_bookmark_container", false, canvasNodeTypesMake<BookmarkContainer>, {}},
    {"tessary_bookmark", false, canvasNodeTypesMake<Bookmark>, {}},
    {"tessary_connection", true, canvasNodeTypesMake<Connection>, {}},
    {"tessary_view", true, canvasNodeTypesMake<View>, {}},
    {"tessary_interaction", true, canvasNodeTypesMake<Interaction>, {}},
    {"tessary_leadership", true, canvasNodeTypesMake<Leadership>, {}},
  };
  Wendrel::TypeRegistry registry;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.typeName);
    const Tandel::ServerNodeTypeDefinition* definition = types.findType(row.typeName);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->isTransient(), row.transient);
    std::unique_ptr<Tandel::Element> element = row.make();
    QStringList sent;
    for (const auto& [name, attribute] : element->attributes())
    {
      // Tuples travel under their own name, never their components; "id"
      // and ".local" values never leave the client.
      if (name == "id" || name.startsWith(".local") || attribute->ownerShorthand() ||
          dynamic_cast<const Tandel::Element*>(attribute))
        continue;
      sent << QString::fromUtf8(name);
      const int index = definition->indexOfAttribute(name);
      EXPECT_GE(index, 0) << name.constData() << " is not declared";
      unsigned int typeId = 0;
      unsigned int valueSize = 0;
      // Tuples and lists travel through the client's own links, not a
      // registry serializer; those are checked where they are declared.
      if (!registry.createSerializer(attribute, typeId, valueSize))
        continue;
      EXPECT_NE(definition->attributeTypeDefinition(name, typeId), nullptr)
        << name.constData() << " of wire type " << typeId;
    }
    QStringList declared;
    for (int i = 0; i < definition->attributeCount(); ++i)
      declared << QString::fromUtf8(definition->attribute(i).name);
    QStringList extra;
    for (const QString& name : declared)
      if (!sent.contains(name) && !row.declaredOnly.contains(name))
        extra << name;
    EXPECT_EQ(extra, QStringList());
  }
}

// The list attributes of the root are declared as lists of their element
// types.
TEST(CanvasNodeTypes, RootListTypes)
{
  Tandel::ServerDocumentNodeTypes types("zorv-tessary");
  ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(
    types, QStringLiteral(FABREL_SOURCE_DIR "/data/TessaryAssets/server/zorv-tessary.sql")));
  const Tandel::ServerNodeTypeDefinition& root = types.type("tessary_shared_canvas");
  using namespace Wendrel::WireTypeId;
  const std::pair<const char*, uint32_t> rows[] = {
    {"anchor-ids", Vector | Int64},
    {"annotation-color-presets", Vector | ColorPMA},
    {"note-background-color-presets", Vector | ColorPMA},
    {"note-text-color-presets", Vector | ColorPMA},
    {"connector-color-presets", Vector | ColorPMA},
    {"reset-color-presets-request", Int32},
  };
  for (const auto& [name, type] : rows)
  {
    SCOPED_TRACE(name);
    const int index = root.indexOfAttribute(name);
    ASSERT_GE(index, 0);
    EXPECT_EQ(root.attribute(index).type, type);
  }
}
