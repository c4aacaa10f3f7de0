// CanvasOperatorTestSupport.hpp - a server canvas document for the tests of
// the canvas operators: the installation's canvas node types, a fake engine
// server with a manual main-thread executor, a recording client connection,
// and helpers that build nodes with typed simple attributes and read them.
#pragma once

#include "support/DocumentTestSupport.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Attrix/AttributeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace CanvasOps
{
  using NodePtr = std::shared_ptr<Tandel::ServerNode>;

  // The path is joined at compile time from adjacent string literals, so FABREL_SOURCE_DIR has to
  // be defined as a quoted string. The tests read the type file from the source tree.
  inline QString canvasTypeFile()
  {
    return QStringLiteral(FABREL_SOURCE_DIR "/data/TessaryAssets/server/zorv-tessary.sql");
  }

  // googletest builds a new fixture object for each test, so nodes, attributes and recorded calls
  // never carry over from one test to the next.
  class Fixture : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      types = std::make_shared<Tandel::ServerDocumentNodeTypes>("zorv-tessary");
      ASSERT_TRUE(Tandel::ServerNodeTypeParserPSQL::parse(*types, canvasTypeFile()));
      document = Tandel::ServerDocument::create(server->registry, server);
      document->setDocumentId("canvas-under-test");
      document->setNodeTypes(types);
      document->addConnection(&client);
      // Comes after the document is created because node() passes document.get() to the new node.
      root = node("tessary_shared_canvas", "root");
    }

    // The document was given the address of a member that is destroyed before it, so the
    // connection is taken out while both still exist.
    void TearDown() override { document->removeConnection(&client); }

    /// A node of the document with a fresh guid; not attached.
    NodePtr node(const QByteArray& type, const QByteArray& id)
    {
      auto made = std::make_shared<Tandel::ServerNode>(document.get());
      made->setTypeName(type);
      made->setName(id);
      made->setGuid(Tandel::generateUuid());
      return made;
    }

    // The node has its type, name and guid before the parent receives it.
    NodePtr child(const NodePtr& parent, const QByteArray& type, const QByteArray& id)
    {
      NodePtr made = node(type, id);
      parent->addChildNode(made, false);
      return made;
    }

    /// A simple attribute holding `value` (through an attribute of type A).
    template <typename A, typename V>
    std::shared_ptr<Tandel::ServerAttributeSimple> set(const NodePtr& host, const QByteArray& name, const V& value)
    {
      // A is named by the caller and V is deduced, so the stored type does not depend on the
      // literal: set<float>(host, "x", 2) converts the int 2 to 2.0f first.
      Attrix::AttributeT<A> holder(nullptr, name, A(value));
      auto attribute = Tandel::ServerAttributeSimple::createAttr(document.get(), name, holder);
      host->addChildAttribute(attribute, false);
      return attribute;
    }

    QByteArray encodedAttribute(Attrix::Attribute& attribute) const
    {
      unsigned int typeId = 0;
      unsigned int valueSize = 0;
      // typeId and valueSize are there because the call takes them; only the bytes the serializer
      // writes are returned.
      auto serializer = server->registry.createSerializer(&attribute, typeId, valueSize);
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore writer(bundle);
      serializer(writer);
      return bundle.packet();
    }

    // Here A is deduced from the argument, unlike in set(): encoded(1) encodes an int,
    // encoded(1.0f) a float.
    template <typename A>
    QByteArray encoded(const A& value) const
    {
      Attrix::AttributeT<A> holder(nullptr, "value", value);
      return encodedAttribute(holder);
    }

    // Gives nullopt when the attribute is absent, is not a simple one or holds fewer than four
    // bytes. The stored type is not checked, so ask only for float attributes.
    static std::optional<float> floatValue(const NodePtr& host, const QByteArray& name)
    {
      const auto attribute = host->childAttribute(name);
      Tandel::ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
      if (!simple || simple->serializedValue().size() < 4)
        return std::nullopt;
      float value = 0;
      // Copied bytewise because a byte array's data need not be aligned for a float.
      std::memcpy(&value, simple->serializedValue().constData(), 4);
      return value;
    }

    // Keeps the list's order; an empty list gives an empty vector. Each entry must hold at least
    // eight bytes.
    static std::vector<int64_t> int64List(const Tandel::ServerAttributeVectorContainer& list)
    {
      std::vector<int64_t> values;
      for (uint32_t i = 0; i < list.size(); ++i)
      {
        int64_t value = 0;
        std::memcpy(&value, list.at(i).constData(), sizeof value);
        values.push_back(value);
      }
      return values;
    }

    // Looks only among root's own attributes, and a missing name gives null. The pointer does not
    // own the attribute.
    Tandel::ServerAttributeVectorContainer* vector(const QByteArray& name) const
    {
      const auto attribute = root->childAttribute(name);
      return attribute ? attribute->asVectorContainerAttribute() : nullptr;
    }

    /// The recorded calls that start with `prefix`.
    QStringList calls(const QString& prefix) const
    {
      // Matches keep their recorded order and are copies, so calls recorded later do not change a
      // result already taken. An empty prefix matches everything.
      QStringList found;
      for (const QString& line : client.calls)
        if (line.startsWith(prefix))
          found << line;
      return found;
    }

    // Declared first so that it outlives the document built on its registry.
    std::shared_ptr<TandelTest::DocServer> server = std::make_shared<TandelTest::DocServer>();
    std::shared_ptr<Tandel::ServerDocumentNodeTypes> types;
    std::shared_ptr<Tandel::ServerDocument> document;
    TandelTest::RecordingConnection client{7};
    // Declared after document, so this reference is released before the fixture's hold on the
    // document its node was built with.
    NodePtr root;
  };
} // namespace CanvasOps
