// Tandel/client/replica/DocumentConnection.hpp - the handle of one open document that
// in-process users hold. It forwards to its replica
// (DocumentConnectionInternal) and adds the node events users listen to, the
// view-only flag, element lookups and the local transaction guard.
// ClientRootInfoNode lets any element of a replica's trees find its handle.
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <Attrix/Event.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Async
{
  template <typename T>
  class Future;
  template <typename T>
  class Promise;
  struct Unit;
} // namespace Async

namespace Attrix
{
  class Attribute;
  class AttributeAsset;
} // namespace Attrix

namespace Torvik
{
  class BinaryData;
}

namespace Tandel
{
  class AssetNode;
  class AssetStorageItem;
  class ClientToServerConnection;
  class ClientDocumentConnectionVideoStreams;
  class DocumentConnectionInternal;
  class DocumentInfo;
  class DocumentMonitor;
  class Element;
  class ElementFactory;
  class MainThreadExecutor;
  class ReplicaLink;

  class DocumentConnection : public Attrix::Node, public std::enable_shared_from_this<DocumentConnection>
  {
  public:
    /// Ends the local transaction of its id when destroyed; a guard over 0
    /// does nothing.
    class TransactionGuard
    {
    public:
      TransactionGuard(DocumentConnection* connection, uint64_t id) : m_connection(connection), m_id(id) {}
      TransactionGuard(TransactionGuard&& other) noexcept;
      TransactionGuard(const TransactionGuard&) = delete;
      TransactionGuard& operator=(const TransactionGuard&) = delete;
      ~TransactionGuard();
      [[nodiscard]] uint64_t id() const { return m_id; }

    private:
      DocumentConnection* m_connection;
      uint64_t m_id;
    };

    ~DocumentConnection() override;
    DocumentConnection(const DocumentConnection&) = delete;
    DocumentConnection& operator=(const DocumentConnection&) = delete;

    /// Unsubscribes; pending commits fail "Disconnected".
    void close();
    [[nodiscard]] TransactionGuard transaction();

    [[nodiscard]] ConnectionState state() const;
    [[nodiscard]] bool isComplete() const;
    [[nodiscard]] bool isCreatingTransaction() const;
    [[nodiscard]] bool isPerformingTransaction() const;
    [[nodiscard]] bool isInternalRootNode(const Element* element) const;
    [[nodiscard]] bool isViewOnly() const;
    /// The replica's change count (DocumentConnectionInternal::revision): it
    /// moves with every received action, state change, local transaction
    /// step and monitored local change, and with the view-only flag. Main
    /// thread.
    [[nodiscard]] uint64_t revision() const;
    /// True while the replica is in the middle of applying a change; nothing
    /// built from it now is to be kept.
    [[nodiscard]] bool isApplyingChange() const;
    [[nodiscard]] std::shared_ptr<DocumentInfo> documentInfo() const;
    [[nodiscard]] DocumentMonitor& documentMonitor() const;
    [[nodiscard]] Element& documentRoot() const;
    [[nodiscard]] Element& transientRoot() const;
    /// This client's own node under the transient root; null until
    /// `setMyTransientNode`.
    [[nodiscard]] Element* myTransientNode() const;
    /// Hangs `node` under the transient root as this client's transient node.
    void setMyTransientNode(Element* node);
    /// The connection id that the name of a peer's transient node carries; 0
    /// for a node that is not one.
    [[nodiscard]] static uint32_t peerConnectionId(const Element* element);
    /// The transient node of the peer connection `connectionId` when it is an
    /// element; null when that peer has none.
    [[nodiscard]] Element* peerTransientNode(uint32_t connectionId) const;
    /// The asset node of the asset whose public hash is `publicHash` (raw
    /// bytes), found by the hash's lower-case hexadecimal text in the asset
    /// container; null when the document does not reference that asset or has
    /// no asset container. Main thread.
    [[nodiscard]] AssetNode* assetNode(const QByteArray& publicHash) const;
    /// The guid under which the replica knows `element`; empty when it does
    /// not monitor the element.
    [[nodiscard]] QByteArray elementGuid(const Element& element) const;
    /// The element the replica knows by `guid`; null when none.
    [[nodiscard]] Element* findElementByGuid(const QByteArray& guid) const;
    /// An element of the replica whose node name is `name`; null when none.
    [[nodiscard]] Element* findFirstElementByName(const QByteArray& name) const;
    [[nodiscard]] AttributeLockStatus lockStatus(Attrix::Attribute& attribute) const;
    /// Takes (`lock` true) or releases the lock on the attribute; `time` is
    /// when the lock was last wanted, so that an idle lock expires.
    void setLock(Attrix::Attribute& attribute, bool lock, const Torvik::TimeStamp& time);
    /// How long a lock lives without being renewed; 0 switches locking off.
    void setLockTimeout(float seconds);
    /// Asks the server to point `attribute` at the stored `item` (a null item:
    /// at no asset); `done` completes with the server's answer.
    void setAsset(Attrix::AttributeAsset& attribute, const std::shared_ptr<AssetStorageItem>& item,
                  std::shared_ptr<Async::Promise<Async::Unit>> done);
    /// Asks the server to reload the document from its storage.
    void loadDocumentFromPersistentStorage();
    /// Asks the server to save the document to its storage.
    void saveDocumentToPersistentStorage();
    void setElementFactory(std::shared_ptr<ElementFactory> factory);
    [[nodiscard]] std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const;
    /// The document's live video streams: stream an item, receive the items
    /// that other clients stream.
    [[nodiscard]] std::shared_ptr<ClientDocumentConnectionVideoStreams> videoStreams() const;
    [[nodiscard]] std::shared_ptr<ClientToServerConnection> connection() const;
    /// Accepted and ignored.
    void deliverEventToPeers(const Element& element, const QByteArray& eventName, const Torvik::BinaryData& data,
                             uint32_t flags);
    [[nodiscard]] DocumentConnectionInternal* internal() const { return m_replica.get(); }
    [[nodiscard]] std::shared_ptr<DocumentConnectionInternal> internalPtr() const { return m_replica; }

    /// Raised by an asset node with itself when it initializes against this
    /// handle.
    Attrix::Event<Element*> assetNodeInitialized;

  protected:
    friend class ClientDocumentHandler;
    friend class DocumentConnectionInternal;

    /// Makes the handle and its replica over `link`, which carries the
    /// document; the handle sits on the replica's transient root.
    static std::shared_ptr<DocumentConnection> create(std::shared_ptr<ReplicaLink> link,
                                                      std::shared_ptr<ElementFactory> factory,
                                                      const std::shared_ptr<DocumentInfo>& info, Element* root);
    [[nodiscard]] uint64_t beginTransaction();
    void endTransaction(uint64_t id);
    void setState(ConnectionState state);
    void setViewOnly(bool viewOnly);

  private:
    DocumentConnection();

    std::shared_ptr<DocumentConnectionInternal> m_replica;
    /// Kept after the replica closed (which drops its own): the handle still
    /// names its connection and main-thread executor then.
    std::shared_ptr<ReplicaLink> m_link;
    bool m_viewOnly = false;
  };

  /// ".local-root-info": a child of the top node of a replica's tree that
  /// holds the handle weakly. Not serialized, not synchronized.
  class ClientRootInfoNode : public Attrix::Node
  {
  public:
    static constexpr const char* NAME = ".local-root-info";

    ClientRootInfoNode(Attrix::Node* parent, const std::shared_ptr<DocumentConnection>& connection);
    ~ClientRootInfoNode() override;

    [[nodiscard]] std::shared_ptr<DocumentConnection> documentConnection() const;
    /// The info node of the topmost node above `node`; null when none.
    static ClientRootInfoNode* find(const Attrix::Node& node);
    static std::shared_ptr<DocumentConnection> findDocumentConnection(const Attrix::Node& node);

  private:
    std::weak_ptr<DocumentConnection> m_connection;
  };
} // namespace Tandel
