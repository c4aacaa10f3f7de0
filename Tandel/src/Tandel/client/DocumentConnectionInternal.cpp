// Tandel/client/DocumentConnectionInternal.cpp - life, states and received
// document frames of a replica.
#include <Tandel/client/DocumentConnectionInternal.hpp>

#include <Tandel/client/ClientDocumentHandler.hpp>
#include <Tandel/client/ClientNodeSyncAction.hpp>
#include <Tandel/client/ClientNodeSyncHandler.hpp>
#include <Tandel/client/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/DocumentConnection.hpp>
#include <Tandel/client/DocumentInfo.hpp>
#include <Tandel/elements/DocumentMonitor.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Torvik/BinaryData.hpp>

#include <QtCore/QList>

#include <utility>

namespace Tandel
{
  class DocumentConnectionInternal::D
  {
  public:
    DocumentConnection* host = nullptr;
    std::weak_ptr<ClientToServerConnectionInternal> connection;
    std::shared_ptr<DocumentInfo> info;
    std::shared_ptr<ElementFactory> factory;
    DocumentMonitor monitor;
    std::unique_ptr<Element> documentRoot;
    Element* givenRoot = nullptr;
    ConnectionState state = ConnectionStateUninitialized;
    uint32_t wireId = 0;
    uint32_t connectionId = 0;
    bool waitUntilComplete = true;
    bool complete = false;
    bool completeSent = false;
    bool closed = false;
    uint64_t openTransactionId = 0;
    uint32_t transactionCounter = 2000000000;
    /// Messages added before the first connected state.
    QList<std::pair<QString, Torvik::Trace::Severity>> queuedMessages;
  };

  DocumentConnectionInternal::DocumentConnectionInternal() : m_d(std::make_unique<D>()) {}
  DocumentConnectionInternal::~DocumentConnectionInternal() = default;

  std::shared_ptr<DocumentConnectionInternal> DocumentConnectionInternal::create(
    const std::shared_ptr<DocumentConnection>& handle,
    const std::shared_ptr<ClientToServerConnectionInternal>& connection, const std::shared_ptr<DocumentInfo>& info,
    Element* root)
  {
    std::shared_ptr<DocumentConnectionInternal> replica(new DocumentConnectionInternal());
    replica->m_d->host = handle.get();
    replica->m_d->connection = connection;
    replica->m_d->info = info;
    replica->m_d->givenRoot = root;
    if (connection)
    {
      replica->m_d->connectionId = connection->connectionId();
      replica->m_d->wireId = connection->existingDocumentWireId(info ? info->documentId() : QByteArray());
    }
    return replica;
  }

  void DocumentConnectionInternal::close()
  {
    if (m_d->closed)
      return;
    m_d->closed = true;
    auto self = shared_from_this();
    setState(ConnectionStateFailedPermanent);
    if (auto connection = m_d->connection.lock())
      if (auto handler = connection->documentHandler())
        handler->closeDocumentConnection(*this);
  }

  void DocumentConnectionInternal::resetHost() { m_d->host = nullptr; }

  void DocumentConnectionInternal::setState(ConnectionState state)
  {
    if (state == m_d->state)
      return;
    m_d->state = state;
    if (!m_d->host)
      return;
    m_d->host->eventSend("state-changed");
    if (state == ConnectionStateConnected && m_d->host)
    {
      auto queued = std::move(m_d->queuedMessages);
      m_d->queuedMessages.clear();
      for (const auto& [text, severity] : queued)
        addErrorMessage(text, severity);
    }
  }

  void DocumentConnectionInternal::connectionStateChanged()
  {
    auto connection = m_d->connection.lock();
    if (!connection || connection->state() == ConnectionStateFailedPermanent)
      setState(ConnectionStateFailedPermanent);
  }

  void DocumentConnectionInternal::setWaitUntilDocumentIsComplete(bool wait) { m_d->waitUntilComplete = wait; }
  void DocumentConnectionInternal::setDocumentWireId(uint32_t wireId) { m_d->wireId = wireId; }

  void DocumentConnectionInternal::receiveDocumentBegin()
  {
    m_d->complete = false;
    if (m_d->documentRoot && m_d->host)
      m_d->host->eventSend("before-document-root-node-updated");
  }

  void DocumentConnectionInternal::receiveDocumentEnd()
  {
    m_d->complete = true;
    if (m_d->host && !m_d->completeSent)
    {
      m_d->completeSent = true;
      m_d->host->eventSend("document-complete");
    }
    setState(ConnectionStateConnected);
    if (m_d->host)
      m_d->host->eventSend("document-ready");
  }

  void DocumentConnectionInternal::setDocumentRoot(Element* root)
  {
    m_d->documentRoot.reset(root);
    if (m_d->host)
      m_d->host->eventSend("document-root-node-updated");
    if (!m_d->waitUntilComplete)
    {
      setState(ConnectionStateConnected);
      if (m_d->host)
        m_d->host->eventSend("document-ready");
    }
  }

  void DocumentConnectionInternal::receiveAction(std::shared_ptr<ClientNodeSyncAction>& action)
  {
    if (!m_d->host || !action)
      return;
    action->performDocumentSync(*this);
  }

  void DocumentConnectionInternal::addErrorMessage(const QString& text, Torvik::Trace::Severity severity)
  {
    if (!m_d->host || (m_d->state != ConnectionStateConnected && m_d->state != ConnectionStateFailedPermanent))
    {
      m_d->queuedMessages.append({text, severity});
      return;
    }
    Torvik::BinaryData payload;
    payload.write(text);
    payload.write(int32_t(severity));
    m_d->host->eventSend("error-message", payload);
  }

  void DocumentConnectionInternal::releaseOldLocks(Torvik::TimeStamp) {}

  uint64_t DocumentConnectionInternal::beginTransaction()
  {
    if (m_d->openTransactionId != 0)
      return 0;
    m_d->openTransactionId = (uint64_t(m_d->connectionId) << 32) | ++m_d->transactionCounter;
    return m_d->openTransactionId;
  }

  void DocumentConnectionInternal::endTransaction(uint64_t id)
  {
    if (id == m_d->openTransactionId)
      m_d->openTransactionId = 0;
  }

  Element* DocumentConnectionInternal::documentRoot() const
  {
    return m_d->documentRoot ? m_d->documentRoot.get() : m_d->givenRoot;
  }
  Element* DocumentConnectionInternal::transientRoot() const { return nullptr; }
  DocumentMonitor& DocumentConnectionInternal::documentMonitor() { return m_d->monitor; }
  std::shared_ptr<ElementFactory> DocumentConnectionInternal::elementFactory() const { return m_d->factory; }
  void DocumentConnectionInternal::setElementFactory(std::shared_ptr<ElementFactory> factory)
  {
    m_d->factory = std::move(factory);
  }
  std::shared_ptr<DocumentInfo> DocumentConnectionInternal::documentInfo() const { return m_d->info; }
  DocumentConnection* DocumentConnectionInternal::hostConnection() const { return m_d->host; }
  std::shared_ptr<ClientToServerConnectionInternal> DocumentConnectionInternal::clientToServerConnectionInternal() const
  {
    return m_d->connection.lock();
  }
  std::shared_ptr<ConnectionManagerInternal> DocumentConnectionInternal::connectionManagerInternal() const
  {
    auto connection = m_d->connection.lock();
    return connection ? connection->manager() : nullptr;
  }
  uint32_t DocumentConnectionInternal::connectionId() const { return m_d->connectionId; }
  uint32_t DocumentConnectionInternal::documentWireId() const { return m_d->wireId; }
  ConnectionState DocumentConnectionInternal::connectionState() const { return m_d->state; }
  bool DocumentConnectionInternal::isComplete() const { return m_d->complete; }
  bool DocumentConnectionInternal::isCreatingTransaction() const { return m_d->openTransactionId != 0; }
  bool DocumentConnectionInternal::isPerformingTransaction() const { return false; }
  bool DocumentConnectionInternal::isInternalRootNode(const Element* element) const
  {
    return element && element == documentRoot();
  }
} // namespace Tandel
