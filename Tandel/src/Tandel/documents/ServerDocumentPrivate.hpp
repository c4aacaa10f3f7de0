// Tandel/documents/ServerDocumentPrivate.hpp - what the sources of the server
// document share: its private part, the process-wide settings, the value
// helpers and the fan-out walks. Not part of the interface.
#pragma once

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/base/GuidTable.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerDocumentSubscriber.hpp>
#include <Tandel/documents/ServerDocumentTypeOperators.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/elements/AssetNode.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace Tandel
{
  namespace ServerDocumentDetail
  {
    inline std::atomic<int> s_documentCount{0};
    // Written once at start (and by tests), read on the main thread.
    inline std::atomic<float> s_unloadFromRAMTimeoutSeconds{10.0f};
    inline std::atomic<double> s_modifyTimestampResolution{1.0};

    inline constexpr uint32_t TypeUInt32 = Wendrel::WireTypeId::UInt32;
    inline constexpr uint32_t TypeUInt64 = Wendrel::WireTypeId::UInt64;
    inline constexpr uint32_t TypeText = Wendrel::WireTypeId::Text;

    inline QByteArray encodeVariant(const Wendrel::TypeRegistry& registry, uint32_t type, const QVariant& value)
    {
      const Wendrel::VariantSerializer writer = registry.createVariantSerializer(type);
      if (!writer)
        throw std::logic_error("ServerDocument # no serializer for type " + std::to_string(type));
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore out(bundle);
      writer(out, value);
      return bundle.packet();
    }

    // The public hash (raw bytes) an asset attribute refers to; empty when
    // it refers to none or its bytes do not decode.
    inline QByteArray assetHashOf(const ServerAttributeSimple& attribute)
    {
      if (!attribute.valueHasBeenSet())
        return QByteArray();
      try
      {
        return QByteArray::fromHex(attribute.asVariant().toString().toLatin1());
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::warning("ServerDocument # Asset attribute %s does not decode: %s", attribute.name().constData(),
                               e.what());
        return QByteArray();
      }
    }

    inline bool isAssetAttribute(const ServerAttributeSimple& attribute)
    {
      return Wendrel::WireTypeId::elementType(attribute.type()) == ServerAttribute::AssetType &&
             !attribute.isVectorType();
    }

    /// How far ahead of the subscriber being served the fan-out asks for
    /// the memory of the next ones, per step of `prefetchForChange`: step 0
    /// is the subscriber object itself, each later step reaches one pointer
    /// further (its state, its client connection, the transport, the
    /// stream's buffer), and so comes closer to the subscriber's turn.
    inline constexpr qsizetype PrefetchDistance[] = {14, 12, 10, 8, 6, 4, 2};
  } // namespace ServerDocumentDetail

  using namespace ServerDocumentDetail;

  class ServerDocument::D
  {
  public:
    D(const Wendrel::TypeRegistry& registry, Settings settings) : typeRegistry(registry), settings(std::move(settings))
    {
    }

    std::vector<std::function<void()>> loadingWaiters;
    std::vector<std::function<void()>> rootWaiters;
    QList<ServerDocumentSubscriber*> connections;
    /// The same connections, for the membership test of every fan-out step
    /// (a list search there would make one change cost the square of the
    /// number of subscribers).
    QSet<ServerDocumentSubscriber*> connectionSet;
    /// Raised by every removal: a fan-out whose snapshot saw none since it
    /// began needs no membership test (one hash lookup, a cache miss, per
    /// subscriber and change).
    uint64_t connectionRemovals = 0;
    ServerDocumentSubscriber* actingConnection = nullptr;
    bool hasDefinedRootNode = false;
    std::shared_ptr<ServerNode> rootNode;
    std::shared_ptr<ServerNode> transientRootNode;
    QByteArray documentType;
    QString documentName;
    int documentVersion = 0;
    QByteArray documentId;
    ServerDocumentPasswords passwords;
    std::shared_ptr<ServerDocumentVideoStreams> videoStreams;
    QList<std::shared_ptr<ServerDocumentOperator>> operators;
    DocumentState documentState = DocumentStateActiveAutosave;
    // Read by the stores' threads (a save refuses to run during a load).
    std::atomic<bool> dataBaseLoadingInProgress{false};
    std::shared_ptr<ServerDocumentNodeTypes> nodeTypes;
    const Wendrel::TypeRegistry& typeRegistry;
    std::weak_ptr<DocumentStorage> storage;
    std::weak_ptr<StorageServer> server;
    Settings settings;
    Torvik::TimeStamp lastConnectionRemovedTime;
    Torvik::TimeStamp modifiedTimestamp;
    Torvik::TimeStamp createdTimestamp;
    uint64_t size = 0;
    bool keepInMemory = false;
    bool buildingAssetList = false;
    QSet<QByteArray> deletedNodeIds;
    std::shared_ptr<ServerNode> assetRootNode;
    QHash<QByteArray, AssetNodeItem> assetNodes;
    QHash<const ServerAttributeSimple*, QByteArray> assetAttributes;
    // The store whose item events the asset nodes follow.
    std::weak_ptr<AssetStorage> assetStorage;
    // Set when a load ended without the stored tree; cleared by a good load.
    bool loadFailed = false;
    QString loadError;
    QString rootRefusal;

    // The guid look-up of `findNodeByGuid` (ServerDocumentGuids.cpp). An
    // entry is checked when it is read (the node still lives, carries the
    // guid and hangs in this document's tree), so a node that left the tree
    // without a notification is never found.
    mutable GuidTable<std::weak_ptr<ServerNode>> guidIndex;
    mutable bool guidIndexBuilt = false;
    /// Adds `top` and its subtree once the index is built (until then the
    /// first look-up walks the whole tree).
    void indexGuids(const std::shared_ptr<ServerNode>& top) const;
    /// Forgets every entry: the next look-up walks the tree again.
    void resetGuidIndex();
    void guidChanged(const std::shared_ptr<ServerNode>& node, const QByteArray& oldGuid);
  };

  // Fan-out. Both walk a copy of their list: a callee may add or remove
  // connections or operators of this document. A connection removed during
  // the walk is skipped, since it may be gone already.

  template <typename F>
  void ServerDocument::toConnections(bool skipActing, F&& call)
  {
    const auto connections = m_d->connections;
    const uint64_t removals = m_d->connectionRemovals;
    const qsizetype count = connections.size();
    for (qsizetype i = 0; i < count; ++i)
    {
      ServerDocumentSubscriber* const connection = connections[i];
      // The memory of the subscribers a few places ahead is asked for while
      // this one is served, while none was removed (a removed one may be
      // gone already).
      if (m_d->connectionRemovals == removals)
      {
        if (i + PrefetchDistance[0] < count)
          Torvik::prefetchRead(connections[i + PrefetchDistance[0]]);
        for (int step = 1; step < int(std::size(PrefetchDistance)); ++step)
        {
          if (i + PrefetchDistance[step] < count)
            connections[i + PrefetchDistance[step]]->prefetchForChange(step);
        }
      }
      if (skipActing && connection == m_d->actingConnection)
        continue;
      // Until a call removes a connection, every one of the snapshot is
      // still subscribed.
      if (m_d->connectionRemovals != removals && !m_d->connectionSet.contains(connection))
        continue;
      call(*connection);
    }
  }

  template <typename F>
  void ServerDocument::toOperators(F&& call)
  {
    const auto operators = m_d->operators;
    for (const auto& op : operators)
      call(*op);
  }
} // namespace Tandel
