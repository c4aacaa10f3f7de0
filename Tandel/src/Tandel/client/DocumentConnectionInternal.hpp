// Tandel/client/DocumentConnectionInternal.hpp - the replica of one open
// document: its state, its roots, its document info and wire id, and the
// way received actions reach it. Owned by its handle (DocumentConnection);
// lives on, closed, while other holders keep it. Main thread only.
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <Torvik/TimeStamp.hpp>
#include <Torvik/Trace.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ClientNodeSyncAction;
  class ClientToServerConnectionInternal;
  class ConnectionManagerInternal;
  class DocumentConnection;
  class DocumentInfo;
  class DocumentMonitor;
  class Element;
  class ElementFactory;

  class DocumentConnectionInternal : public std::enable_shared_from_this<DocumentConnectionInternal>
  {
  public:
    static std::shared_ptr<DocumentConnectionInternal> create(const std::shared_ptr<DocumentConnection>& handle,
                                                              const std::shared_ptr<ClientToServerConnectionInternal>& connection,
                                                              const std::shared_ptr<DocumentInfo>& info, Element* root);
    ~DocumentConnectionInternal();
    DocumentConnectionInternal(const DocumentConnectionInternal&) = delete;
    DocumentConnectionInternal& operator=(const DocumentConnectionInternal&) = delete;

    /// Stops for good: state 5, unsubscribes, leaves the node-sync handler.
    void close();
    /// Forgets the handle; no event is raised on it afterwards.
    void resetHost();
    void setState(ConnectionState state);
    void connectionStateChanged();
    void setWaitUntilDocumentIsComplete(bool wait);
    void setDocumentWireId(uint32_t wireId);

    void receiveDocumentBegin();
    void receiveDocumentEnd();
    void setDocumentRoot(Element* root);
    void receiveAction(std::shared_ptr<ClientNodeSyncAction>& action);
    void addErrorMessage(const QString& text, Torvik::Trace::Severity severity);
    void releaseOldLocks(Torvik::TimeStamp now);

    [[nodiscard]] uint64_t beginTransaction();
    void endTransaction(uint64_t id);

    [[nodiscard]] Element* documentRoot() const;
    [[nodiscard]] Element* transientRoot() const;
    [[nodiscard]] DocumentMonitor& documentMonitor();
    [[nodiscard]] std::shared_ptr<ElementFactory> elementFactory() const;
    void setElementFactory(std::shared_ptr<ElementFactory> factory);
    [[nodiscard]] std::shared_ptr<DocumentInfo> documentInfo() const;
    [[nodiscard]] DocumentConnection* hostConnection() const;
    [[nodiscard]] std::shared_ptr<ClientToServerConnectionInternal> clientToServerConnectionInternal() const;
    [[nodiscard]] std::shared_ptr<ConnectionManagerInternal> connectionManagerInternal() const;
    [[nodiscard]] uint32_t connectionId() const;
    [[nodiscard]] uint32_t documentWireId() const;
    [[nodiscard]] ConnectionState connectionState() const;
    [[nodiscard]] bool isComplete() const;
    [[nodiscard]] bool isCreatingTransaction() const;
    [[nodiscard]] bool isPerformingTransaction() const;
    [[nodiscard]] bool isInternalRootNode(const Element* element) const;

  private:
    DocumentConnectionInternal();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
