// EngineFuzzSupport.cpp - the message table of the engine's fuzz targets and
// the checks they share.
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <vector>

using namespace Tandel;

namespace ZorvFuzz
{
  namespace
  {
    using Factory = MessageFactory;

    // Binds a message class and its constructor arguments into a factory. MessageNodeIntroduce
    // needs this because its constructor takes the message type, so one class fills four entries
    // of the table.
    template <typename M, typename... A>
    Factory factoryOf(A... args)
    {
      // The arguments are captured by copy, so the factory stays usable after this call returns.
      // Every call builds a new message, so nothing read into one object carries over to the next.
      return [=] { return std::make_unique<M>(args...); };
    }
  } // namespace

  // Maps the type number found on the wire to a factory for the class that reads it. The table is
  // built on the first call and shared by later ones. The numbers are not listed by hand: each
  // class writes a message, and its number is read back from those bytes. A new message class only
  // has to be added to the list below.
  const std::map<uint32_t, MessageFactory>& messageFactories()
  {
    static const std::map<uint32_t, Factory> table = [] {
      const std::vector<Factory> all = {
        factoryOf<MessageNodeIntroduce>(MESSAGE_NODE_INTRODUCE_ROOT),
        factoryOf<MessageNodeIntroduce>(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE),
        factoryOf<MessageNodeIntroduce>(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT),
        factoryOf<MessageNodeIntroduce>(MESSAGE_NODE_INTRODUCE),
        factoryOf<MessageNodeHostChange>(),
        factoryOf<MessageNodeDeleteByGuid>(),
        factoryOf<MessageNodeRepeatHostQuery>(),
        factoryOf<MessageNodeRepeatHostReply>(),
        factoryOf<MessageAttributeSimpleIntroduce>(),
        factoryOf<MessageAttributeIntroduceOnlyId>(),
        factoryOf<MessageAttributeSimpleChange>(),
        factoryOf<MessageAttributeLock>(),
        factoryOf<MessageAttributeUnlock>(),
        factoryOf<MessageAttributeVectorIntroduceFull>(),
        factoryOf<MessageAttributeVectorElementInsert>(),
        factoryOf<MessageAttributeVectorElementChanged>(),
        factoryOf<MessageAttributeVectorChanged>(),
        factoryOf<MessageAttributeVectorElementErased>(),
        factoryOf<MessageTransactionBegin>(),
        factoryOf<MessageTransactionEnd>(),
        factoryOf<MessageTransactionResponse>(),
        factoryOf<MessageDocumentConnectionActive>(),
        factoryOf<MessageDocumentBegin>(),
        factoryOf<MessageDocumentEnd>(),
        factoryOf<MessageDocumentSubscribe>(),
        factoryOf<MessageDocumentUnsubscribe>(),
        factoryOf<MessageDocumentRequestListAll>(),
        factoryOf<MessageDocumentInfoList>(),
        factoryOf<MessageDocumentNew>(),
        factoryOf<MessageDocumentNewResponse>(),
        factoryOf<MessageDocumentChangeState>(),
        factoryOf<MessageDocumentLoadFromStorage>(),
        factoryOf<MessageDocumentSaveToStorage>(),
        factoryOf<MessageDocumentVerifyPassword>(),
        factoryOf<MessageDocumentDelete>(),
        factoryOf<MessageDocumentSubscribeResponse>(),
        factoryOf<MessageDocumentChangePassword>(),
        factoryOf<MessageDocumentChangeResponse>(),
        factoryOf<MessageDocumentJSONRequest>(),
        factoryOf<MessageDocumentJSONResponse>(),
        factoryOf<MessageDocumentJSONImport>(),
        factoryOf<MessageDocumentJSONImportResponse>(),
        factoryOf<MessageDocumentChangeName>(),
        factoryOf<MessageDocumentInfoUpdate>(),
        factoryOf<MessageHandShakeConnect>(),
        factoryOf<MessageHandShakeReconnect>(),
        factoryOf<MessageHandShakeConnectResponse>(),
        factoryOf<MessageHandShakeSetToken>(),
        factoryOf<MessageHandShakeSetConnectionId>(),
        factoryOf<MessageHandShakeInitKey>(),
        factoryOf<MessageHandShakeCredentialsSend>(),
        factoryOf<MessageHandShakeCredentialsResponse>(),
        factoryOf<MessageConnectionShutdown>(),
        factoryOf<MessageHandShakeConfig>(),
        factoryOf<MessageFabrelMigrationsList>(),
        factoryOf<MessageFlush>(),
        factoryOf<MessageFlushResponse>(),
      };
      std::map<uint32_t, Factory> byType;
      for (const Factory& factory : all)
      {
        // Writer and reader use the same protocol version, so the number is read in the layout it
        // was written in.
        Wendrel::BundleCore bundle;
        MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
        try
        {
          // A freshly constructed message may refuse to be written in full. That is tolerated,
          // because only the leading type number is used here.
          factory()->write(writer);
        }
        catch (const std::exception&)
        {
          // Written up to the type number at least.
        }
        const Wendrel::BundleCore written(bundle.packet());
        MessageReader reader(written, nullptr, ProtocolVersion_3_2_0);
        const uint32_t type = uint32_t(reader.readMessageType());
        // Without this check a second class with the same number would silently replace the first,
        // and its messages would be read by the wrong class.
        if (byType.count(type))
          ZorvFuzz::finding("messageFactories", QStringLiteral("two message classes write type %1").arg(type));
        byType[type] = factory;
      }
      return byType;
    }();
    return table;
  }


  // Reads a bundle from the server back, message by message, and reports a finding when a reader
  // throws. The protocol version has to be the one the bundle was written with.
  void checkServerBundle(const char* target, int stream, const QByteArray& bundle, uint32_t protocolVersion)
  {
    const Wendrel::BundleCore core(bundle);
    MessageReader reader(core, nullptr, protocolVersion);
    // Declared outside the try so that the report can name the message. It is still 0 if the first
    // type number cannot be read.
    uint32_t type = 0;
    try
    {
      while (!reader.atEnd())
      {
        type = uint32_t(reader.readMessageType());
        const auto found = messageFactories().find(type);
        // The rest of the bundle is left unchecked after an unknown type: only the message's own
        // reader can move past its body to the next type number.
        if (found == messageFactories().end())
          return;
        found->second()->read(reader);
      }
    }
    catch (const std::exception& e)
    {
      // The last two texts go into one arg call, so a "%4" inside the exception text is not taken
      // for a placeholder. At most 256 bytes of the bundle are shown, as 512 hex digits.
      finding(target, QStringLiteral("the server sent on stream %1 a message %2 its own reader refuses: %3 [%4]")
                        .arg(stream)
                        .arg(type)
                        .arg(QString::fromUtf8(e.what()), QString::fromLatin1(bundle.left(256).toHex())));
    }
  }

  // Looks at the id, name, type and parent id of every node and at the root id, but not at
  // attribute values. QByteArray::contains searches the whole stored length, so a zero byte in the
  // middle is found.
  bool holdsZeroByte(const JSONStorageDocument& document)
  {
    for (const auto& node : document.nodes())
      for (const QByteArray* text : {&node->id, &node->name, &node->type, &node->parentId})
        if (text->contains('\0'))
          return true;
    return document.rootNodeId().contains('\0');
  }

  DocumentJSONImport::Limits importLimits()
  {
    DocumentJSONImport::Limits limits;
    // 4 MiB, or 4194304 bytes, once uncompressed.
    limits.maxUncompressedBytes = 4 * 1024 * 1024;
    // CanvasImportFuzz compares the accepted document with this same number: 20000 nodes pass,
    // 20001 are a finding.
    limits.maxNodes = 20000;
    return limits;
  }

  // Writes the document as node text, loads that into a second document and compares the node
  // counts. Equal counts are enough to pass; the contents of the nodes are not compared.
  void checkReload(const char* target, JSONStorageDocument& document, const char* what)
  {
    const QByteArray written = document.nodesJSON();
    JSONStorageDocument again;
    // The second document gets the same node types before loading, so both are judged by the same
    // definitions.
    again.setNodeTypes(document.nodeTypes());
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(written, &error);
    // Text that fails to parse is not handed to the loader. A top-level array does parse, but
    // object() then gives an empty object, so the loader decides on that.
    if (error.error != QJsonParseError::NoError || !again.loadNodedataFromJSON(parsed.object()))
      finding(target, QStringLiteral("the node text of an accepted %1 does not load").arg(QLatin1String(what)));
    if (again.nodeCount() != document.nodeCount())
      finding(target, QStringLiteral("%1 nodes accepted, %2 load").arg(document.nodeCount()).arg(again.nodeCount()));
    // The caller's document is changed here too: it comes back marked clean.
    document.markClean();
    again.markClean();
  }
} // namespace ZorvFuzz
