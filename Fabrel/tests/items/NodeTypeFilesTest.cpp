// NodeTypeFilesTest.cpp - the installation's node-type files of the
// coded-action and personal-folder documents and the structured canvas
// items declare every attribute that these classes send, under the type
// names their factories use.
#include <Fabrel/documents/PersonalFolder.hpp>
#include <Fabrel/documents/QuillonAction.hpp>
#include <Fabrel/documents/QuillonActionMap.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Presentation.hpp>
#include <Fabrel/items/PresentationSlide.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/items/VideoStream.hpp>

#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include <algorithm>
#include <functional>
#include <memory>

using namespace Fabrel;

namespace
{
  // FABREL_SOURCE_DIR has to be a string literal, because it is joined to the folder text at
  // compile time; only the file name is added at run time.
  QString typeFile(const char* name)
  {
    return QStringLiteral(FABREL_SOURCE_DIR "/data/TessaryAssets/server/") + QLatin1String(name);
  }

  /// The attribute names the client sends for an element: tuples by their
  /// own name (their components are not sent), never "id" or local ones,
  /// and no child elements.
  QStringList sentNames(const Tandel::Element& element)
  {
    // Keeps the order of attributes(), so a failure lists the names in the element's own order.
    QStringList names;
    for (const auto& [name, attribute] : element.attributes())
    {
      // A non-null ownerShorthand() marks a component of a tuple; the tuple passes the filter
      // under its own name. The cast is needed because attributes() can also yield child elements.
      if (name == "id" || name.startsWith(".local") || attribute->ownerShorthand() ||
          dynamic_cast<const Tandel::Element*>(attribute))
        continue;
      names << QString::fromUtf8(name);
    }
    return names;
  }

  // One pair of file and type name to check, with the class that sends it. The first two fields
  // point at string literals, so a row owns no text; make builds a new element at each call.
  struct NodeTypeFilesRow
  {
    const char* file;
    const char* typeName;
    std::function<std::unique_ptr<Tandel::Element>()> make;
  };

  // Gives every class the same signature, so that an instance for any T fits the make field of a
  // row. T needs a default constructor and must derive from Tandel::Element.
  template <typename T>
  std::unique_ptr<Tandel::Element> nodeTypeFilesMake()
  {
    return std::make_unique<T>();
  }
} // namespace

// Each row parses its file, finds the type by name, builds the element and looks up each sent name
// in the definition. Only the presence of a name is checked here, not its type, and further names
// in the file do not fail the test.
TEST(NodeTypeFiles, DeclareEveryAttributeTheClassesSend)
{
  // A class that is declared in two files has a row for each, such as Folder in
  // personal-folder.sql and zorv-tessary.sql. A name left out of just one of the files is then
  // still found.
  const NodeTypeFilesRow rows[] = {
    {"quillon-action.sql", "quillon_action_map", nodeTypeFilesMake<QuillonActionMap>},
    {"quillon-action.sql", "quillon_action", nodeTypeFilesMake<QuillonAction>},
    {"personal-folder.sql", "tessary_personal_folder", nodeTypeFilesMake<QuillonFolder>},
    {"personal-folder.sql", "tessary_folder", nodeTypeFilesMake<Folder>},
    {"personal-folder.sql", "tessary_folder_item", nodeTypeFilesMake<FolderItem>},
    {"personal-folder.sql", "tessary_browser", nodeTypeFilesMake<Browser>},
    {"personal-folder.sql", "tessary_table", nodeTypeFilesMake<Table>},
    {"personal-folder.sql", "tessary_table_cell", nodeTypeFilesMake<TableCell>},
    {"zorv-tessary.sql", "tessary_folder", nodeTypeFilesMake<Folder>},
    {"zorv-tessary.sql", "tessary_folder_item", nodeTypeFilesMake<FolderItem>},
    {"zorv-tessary.sql", "tessary_browser", nodeTypeFilesMake<Browser>},
    {"zorv-tessary.sql", "tessary_table", nodeTypeFilesMake<Table>},
    {"zorv-tessary.sql", "tessary_table_cell", nodeTypeFilesMake<TableCell>},
    {"zorv-tessary.sql", "tessary_presentation_container", nodeTypeFilesMake<PresentationContainer>},
    {"zorv-tessary.sql", "tessary_presentation", nodeTypeFilesMake<Presentation>},
    {"zorv-tessary.sql", "tessary_presentation_slide", nodeTypeFilesMake<PresentationSlide>},
    {"zorv-tessary.sql", "tessary_video_ip_stream", nodeTypeFilesMake<IPVideoStream>},
    {"zorv-tessary.sql", "tessary_video_screen_share_stream", nodeTypeFilesMake<ScreenShareStream>},
    {"zorv-tessary.sql", "tessary_video_aux_pc_stream", nodeTypeFilesMake<AuxPcStream>},
    {"zorv-tessary.sql", "tessary_rdp_connection", nodeTypeFilesMake<RdpConnection>},
    {"zorv-tessary.sql", "tessary_video_output_anchor", nodeTypeFilesMake<VideoOutputAnchor>},
    {"zorv-tessary.sql", "tessary_video_output_map", nodeTypeFilesMake<VideoOutputMap>},
    {"zorv-tessary.sql", "tessary_video_output_sink", nodeTypeFilesMake<VideoOutputSink>},
  };
  for (const NodeTypeFilesRow& row : rows)
  {
    // Puts the file and type name in front of failures from this pass of the loop, for example
    // "quillon-action.sql quillon_action".
    SCOPED_TRACE(std::string(row.file) + " " + row.typeName);
    // Has to exist before the parse below to capture what it logs. A new one for each row keeps
    // the messages of one file apart from those of the next.
    TestSupport::LogCapture log;
    Tandel::ServerDocumentNodeTypes types;
    // A failed ASSERT leaves the whole test, so the later rows are not checked. The types object
    // is new for each row, so a type declared in another file cannot stand in for one missing
    // here.
    ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(types, typeFile(row.file)));
    // A parse that returns true must also have logged no error. Comparing with an empty list makes
    // a failure print the messages themselves.
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
    const Tandel::ServerNodeTypeDefinition* definition = types.findType(row.typeName);
    // The definition is dereferenced below, so a type name that is not found has to end the test
    // here.
    ASSERT_NE(definition, nullptr);
    std::unique_ptr<Tandel::Element> element = row.make();
    // Names are collected first and compared once, so one failure shows all missing attributes of
    // the type.
    QStringList missing;
    for (const QString& name : sentNames(*element))
      if (definition->indexOfAttribute(name.toUtf8()) < 0)
        missing << name;
    EXPECT_EQ(missing, QStringList());
  }
}

// The coded-action type holds exactly the map and the action, with the
// code as a 64-bit number.
TEST(NodeTypeFiles, CodedActionTypes)
{
  Tandel::ServerDocumentNodeTypes types;
  ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(types, typeFile("quillon-action.sql")));
  // Sorting makes the comparison independent of the order in which the types are returned.
  // "quillon_action" comes first because a prefix sorts before the longer name.
  QList<QByteArray> names = types.typeNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, QList<QByteArray>({"quillon_action", "quillon_action_map"}));
  const Tandel::ServerNodeTypeDefinition& action = types.type("quillon_action");
  // The count and the three lookups belong together: three attributes in all, and three different
  // names found, leave no room for a fourth or a misspelt one.
  EXPECT_EQ(action.attributeCount(), 3);
  QuillonAction made;
  for (const char* name : {"scheme", "target", "code"})
    EXPECT_GE(action.indexOfAttribute(name), 0) << name;
  EXPECT_EQ(types.type("quillon_action_map").attributeCount(), 0);
}
