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
  class ClientToServerConnection;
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
    [[nodiscard]] std::shared_ptr<DocumentInfo> documentInfo() const;
    [[nodiscard]] DocumentMonitor& documentMonitor() const;
    [[nodiscard]] Element& documentRoot() const;
    [[nodiscard]] Element& transientRoot() const;
    void setElementFactory(std::shared_ptr<ElementFactory> factory);
    [[nodiscard]] std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const;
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
    void setViewOnly(bool viewOnly) { m_viewOnly = viewOnly; }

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
