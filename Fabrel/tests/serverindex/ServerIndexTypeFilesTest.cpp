// ServerIndexTypeFilesTest.cpp - the shipped node-type files of the
// "server-index" and "client-state" documents and the classes of their
// replicas agree both ways: every attribute a client can send is declared
// under a type that its wire type fits, every declared attribute is one of
// the class's (or one the server keeps itself), the user mirror is transient
// and the requests of a new canvas are never stored.
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/Group.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>

#include <Attrix/AttributeVectorContainer.hpp>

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
  // FABREL_SOURCE_DIR is a string literal that the compiler joins with the path, so the type files
  // are read from the source tree.
  QString serverIndexTypeFilesTypeFile(const char* name)
  {
    return QStringLiteral(FABREL_SOURCE_DIR "/data/TessaryAssets/server/") + QLatin1String(name);
  }

  // One row ties a type name in a file to the class that mirrors it, plus the differences between
  // the two that are accepted.
  struct ServerIndexTypeFilesRow
  {
    const char* file;
    const char* typeName;
    std::function<std::unique_ptr<Tandel::Element>()> make;
    // Compared with what the file says about the type: true for users, groups and their
    // containers, false for the others.
    bool transient;
    /// Declared attributes that the class lacks: kept by the server itself.
    QStringList serverKept;
    /// Class attributes that a client never sends: the entry's mirror of its
    /// own document information.
    QStringList clientMirror;
  };

  // Gives each class a function of the same signature, so that rows can hold it in "make" whatever
  // the class is.
  template <typename T>
  std::unique_ptr<Tandel::Element> serverIndexTypeFilesMake()
  {
    return std::make_unique<T>();
  }

  // These names must be absent from the file. The test fails if one of them is declared, so the
  // list is a checked rule and not just an exemption.
  const QStringList EntryMirror = {
    QStringLiteral("demo-canvas"), QStringLiteral("has-main-password"), QStringLiteral("has-access-password"),
    QStringLiteral("size"),        QStringLiteral("created"),           QStringLiteral("modified")};

  // A new node type needs a row here to be compared at all. The two lists work in opposite
  // directions: serverKept excuses names that the file has and the class does not send,
  // clientMirror names that the class has and the file must not declare.
  const ServerIndexTypeFilesRow ServerIndexTypeFilesRows[] = {
    {"server-index.sql", "server_index", serverIndexTypeFilesMake<ServerIndex>, false, {}, {}},
    {"server-index.sql",
     "server_index_folder",
     serverIndexTypeFilesMake<ServerIndexFolder>,
     false,
     {QStringLiteral("link-permission"), QStringLiteral("editors-can-share")},
     {}},
    {"server-index.sql",
     "canvas_document",
     serverIndexTypeFilesMake<CanvasDocument>,
     false,
     {QStringLiteral("editors-can-share")},
     EntryMirror},
    {"server-index.sql", "user_container", serverIndexTypeFilesMake<UserContainer>, true, {}, {}},
    {"server-index.sql", "user", serverIndexTypeFilesMake<User>, true, {}, {}},
    {"server-index.sql", "group", serverIndexTypeFilesMake<Group>, true, {}, {}},
    {"server-index.sql", "group_container", serverIndexTypeFilesMake<GroupContainer>, true, {}, {}},
    {"client-state.sql", "tessary_client_state", serverIndexTypeFilesMake<ClientState>, false, {}, {}},
    {"client-state.sql", "tessary_workspace", serverIndexTypeFilesMake<Workspace>, false, {}, {}},
    {"client-state.sql", "client_state_video_map", serverIndexTypeFilesMake<VideoOutputMap>, false, {}, {}},
    {"client-state.sql", "client_state_video_output_sink", serverIndexTypeFilesMake<VideoOutputSink2>, false, {}, {}},
    {"client-state.sql", "client_state_video_input_map", serverIndexTypeFilesMake<VideoInputMap>, false, {}, {}},
    {"client-state.sql", "client_state_video_input", serverIndexTypeFilesMake<VideoInput>, false, {}, {}},
  };

  /// The attributes a client monitors: no "id", nothing local, tuples by
  /// their own name (not their components), no child elements.
  bool isSent(const QByteArray& name, const Attrix::Attribute* attribute)
  {
    // The ownerShorthand() test drops the parts of a tuple: "new-resolution" passes, its
    // "new-width" does not. Both passes of the comparison use this function, so they agree on what
    // counts as sent.
    return name != "id" && !name.startsWith(".local") && !attribute->ownerShorthand() &&
           !dynamic_cast<const Tandel::Element*>(attribute);
  }
} // namespace

TEST(ServerIndexTypeFiles, ClassesAndFilesAgree)
{
  Wendrel::TypeRegistry registry;
  // Has to come before the loop, where createSerializer() is asked about the permissions
  // attribute, a Tandel type that is registered here by hand.
  Tandel::AttributeResourcePermissions::registerType(registry);
  for (const ServerIndexTypeFilesRow& row : ServerIndexTypeFilesRows)
  {
    SCOPED_TRACE(std::string(row.file) + " " + row.typeName);
    // Created before parsing, so errors logged by the parser are caught, and anew for each row, so
    // one row's messages do not count against the next.
    TestSupport::LogCapture log;
    Tandel::ServerDocumentNodeTypes types;
    ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(types, serverIndexTypeFilesTypeFile(row.file)));
    // Parsing may return true and still have logged an error, so both are checked.
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
    const Tandel::ServerNodeTypeDefinition* definition = types.findType(row.typeName);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->isTransient(), row.transient);
    std::unique_ptr<Tandel::Element> element = row.make();

    // Names are collected and compared with an empty list at the end, so one failure shows all
    // missing attributes of the type.
    QStringList undeclared;
    for (const auto& [name, attribute] : element->attributes())
    {
      if (!isSent(name, attribute))
        continue;
      const QString text = QString::fromUtf8(name);
      const int index = definition->indexOfAttribute(name);
      // This test must come before the one for undeclared names: mirror attributes are expected to
      // have no index and would otherwise all be reported as missing.
      if (row.clientMirror.contains(text))
      {
        EXPECT_LT(index, 0) << "mirror attribute declared: " << name.constData();
        continue;
      }
      if (index < 0)
      {
        undeclared << text;
        continue;
      }
      // Integer vectors are compared by their combined wire type, vector and 32-bit integer, and
      // skip the serializer lookup below.
      if (auto* vector = dynamic_cast<Attrix::AttributeVectorContainer<int>*>(attribute))
      {
        (void)vector;
        EXPECT_EQ(definition->attribute(index).type, Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int32)
          << name.constData();
        continue;
      }
      // Both are filled in by createSerializer(); the type id is what the declaration is checked
      // against.
      unsigned int typeId = 0;
      unsigned int valueSize = 0;
      ASSERT_TRUE(registry.createSerializer(attribute, typeId, valueSize)) << name.constData();
      // Asks whether the declared type accepts this wire type instead of demanding equal ids; null
      // means that it does not fit.
      EXPECT_NE(definition->attributeTypeDefinition(name, typeId), nullptr)
        << name.constData() << " of wire type " << typeId << " declared as " << definition->attribute(index).type;
    }
    EXPECT_EQ(undeclared, QStringList());

    // The second pass goes the other way, from the file's declarations to the class.
    QStringList unknown;
    for (int i = 0; i < definition->attributeCount(); ++i)
    {
      const Tandel::ServerAttributeTypeDefinition& column = definition->attribute(i);
      // Inherited columns are not the type's own declarations, so they are left out here.
      if (column.inherited)
        continue;
      EXPECT_FALSE(column.name == "id" || column.name.startsWith(".local")) << column.name.constData();
      const Attrix::Attribute* attribute = element->attribute(column.name);
      // A name that the class has but does not send counts as unknown too: a file declaring
      // "new-width" next to "new-resolution" would fail here.
      if (!attribute || !isSent(column.name, attribute))
      {
        if (!row.serverKept.contains(QString::fromUtf8(column.name)))
          unknown << QString::fromUtf8(column.name);
      }
    }
    EXPECT_EQ(unknown, QStringList());
  }
}

// What is never stored: the explicit permissions everywhere, the requests of
// a new canvas, the root's (never given) name.
TEST(ServerIndexTypeFiles, NotPersistentAttributes)
{
  Tandel::ServerDocumentNodeTypes types;
  ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(types, serverIndexTypeFilesTypeFile("server-index.sql")));
  struct Expected
  {
    const char* typeName;
    QStringList notPersistent;
  };
  // The lists are compared in order, so the names stand here in the order of the file's
  // declarations. "folder-name" is listed for the root alone; for an ordinary folder it is stored.
  const Expected rows[] = {
    {"server_index", {QStringLiteral("folder-name"), QStringLiteral("permission-overrides")}},
    {"server_index_folder", {QStringLiteral("permission-overrides")}},
    {"canvas_document",
     {QStringLiteral("initial-main-password"), QStringLiteral("initial-access-password"),
      QStringLiteral("new-resolution"), QStringLiteral("permission-overrides")}},
  };
  for (const Expected& row : rows)
  {
    SCOPED_TRACE(row.typeName);
    const Tandel::ServerNodeTypeDefinition& definition = types.type(row.typeName);
    QStringList notPersistent;
    // Inherited columns are skipped, so each row lists what the type itself declares as not
    // persistent.
    for (int i = 0; i < definition.attributeCount(); ++i)
      if (!definition.attribute(i).persistent && !definition.attribute(i).inherited)
        notPersistent << QString::fromUtf8(definition.attribute(i).name);
    EXPECT_EQ(notPersistent, row.notPersistent);
  }
}
