// Tandel/client/connection/DocumentInfo.hpp - what a client connection knows of one
// server document (DocumentInfo, attributes that observers can follow, and
// the operations a client may ask of the server for it), and the list of
// all of them on one connection (Documents).
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <Attrix/Event.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Tandel
{
  class ClientDocumentHandler;
  class ClientToServerConnection;
  class ClientToServerConnectionInternal;
  class DocumentConnection;

  class DocumentInfo : public Attrix::Node, public std::enable_shared_from_this<DocumentInfo>
  {
  public:
    explicit DocumentInfo(ClientDocumentHandler* handler);
    ~DocumentInfo() override;

    [[nodiscard]] const QByteArray& documentId() const;
    [[nodiscard]] QString documentName() const;
    [[nodiscard]] const QByteArray& documentType() const;
    [[nodiscard]] int documentVersion() const;
    [[nodiscard]] DocumentState documentState() const;
    [[nodiscard]] bool isActive() const;
    [[nodiscard]] bool isArchived() const;
    [[nodiscard]] bool hasMainPassword() const;
    [[nodiscard]] bool hasAccessPassword() const;
    [[nodiscard]] unsigned long long size() const;
    [[nodiscard]] Torvik::TimeStamp createdTimestamp() const;
    [[nodiscard]] Torvik::TimeStamp modifiedTimestamp() const;
    [[nodiscard]] QString serverId() const;
    [[nodiscard]] std::shared_ptr<ClientToServerConnection> connection() const;
    [[nodiscard]] std::shared_ptr<DocumentConnection> documentConnection() const;

    void allocateNewGuid();
    void setGuid(long long id);
    void setDocumentType(const QByteArray& type);

    // Requests; each fails its future instead of throwing.
    Async::Future<Async::Unit> archiveDocument(const QString& password, DocumentPasswordType type);
    Async::Future<Async::Unit> deleteDocument(const QString& password, DocumentPasswordType type);
    Async::Future<Async::Unit> disableAutoSave(const QString& password, DocumentPasswordType type);
    Async::Future<Async::Unit> enableAutoSave(bool saveCurrent, const QString& password, DocumentPasswordType type);
    Async::Future<Async::Unit> loadDocumentFromPersistentStorage(const QString& password, DocumentPasswordType type);
    Async::Future<Async::Unit> saveDocumentToPersistentStorage(const QString& password, DocumentPasswordType type);
    Async::Future<Async::Unit> changeDocumentNameOnServer(const QString& name, const QString& password);
    Async::Future<Async::Unit> setPassword(const QString& currentPassword, const QString& newPassword,
                                           DocumentPasswordType type);
    Async::Future<Async::Unit> setMainPassword(const QString& currentPassword, const QString& newPassword);
    Async::Future<Async::Unit> setAccessPassword(const QString& currentPassword, const QString& newPassword);
    Async::Future<Async::Unit> verifyPassword(const QString& password, DocumentPasswordType type);

    Attrix::Event<QString> onNameChanged;
    Attrix::Event<DocumentState> onStateChanged;
    Attrix::Event<> onSaved;
    /// Raised after the server changed any of the name, the state, the
    /// password flags, the size or the two times (once per changed value),
    /// so that mirrors of the information can follow every one of them.
    Attrix::Event<> onChanged;

  private:
    friend class ClientDocumentHandler;
    void setDocumentId(const QByteArray& id);
    void setDocumentName(const QString& name);
    void setDocumentVersion(int version);
    void setDocumentState(DocumentState state);
    void setPasswordStates(bool main, bool access);
    void setSize(unsigned long long size);
    void setCreatedTimestamp(Torvik::TimeStamp time);
    void setModifiedTimestamp(Torvik::TimeStamp time);
    void setDocumentHandler(const std::shared_ptr<ClientDocumentHandler>& handler);

    class D;
    std::unique_ptr<D> m_d;
  };

  /// Out-events "document-added" (payload: the document id), "document-removed"
  /// (never sent) and "documents-received". Entries are never dropped.
  class Documents : public Attrix::Node
  {
  public:
    ~Documents() override;

    /// A copy of the list, in the order the entries were added.
    [[nodiscard]] QList<std::shared_ptr<DocumentInfo>> documents() const;
    [[nodiscard]] int documentCount() const;
    [[nodiscard]] bool empty() const;
    /// The first entry whose document id equals `documentId` byte for byte.
    [[nodiscard]] std::shared_ptr<DocumentInfo> findDocumentInfoById(const QByteArray& documentId) const;
    /// The first entry whose Attrix node id is `nodeId`.
    [[nodiscard]] std::shared_ptr<DocumentInfo> findDocumentInfoByLocalId(long long nodeId) const;
    /// The first entry whose name equals `name` when both are lower-cased.
    [[nodiscard]] std::shared_ptr<DocumentInfo> findDocumentInfoByName(const QString& name) const;
    [[nodiscard]] bool containsDocumentWithName(const QString& name) const;
    /// The entries whose document type equals `type` byte for byte, in list
    /// order.
    [[nodiscard]] QList<std::shared_ptr<DocumentInfo>> documentsByType(const QByteArray& type) const;

  private:
    friend class ClientToServerConnectionInternal;
    friend class ClientDocumentHandler;
    Documents();
    static std::shared_ptr<Documents> create();
    /// Appends the entry and sends "document-added" with its id.
    void addDocumentInfo(const std::shared_ptr<DocumentInfo>& info);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
