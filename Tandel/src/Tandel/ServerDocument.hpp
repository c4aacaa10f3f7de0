// Tandel/ServerDocument.hpp - a document as the server keeps it in memory:
// its description, its passwords and its node tree.
#pragma once

#include <Tandel/EngineUtils.hpp>

#include <Torvik/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <memory>

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class DocumentStorage;
  class ServerDocumentNodeTypes;
  class ServerNode;

  /// One stored password: hashing scheme, salt and hash.
  class ServerDocumentPassword
  {
  public:
    [[nodiscard]] const QByteArray& scheme() const { return m_scheme; }
    [[nodiscard]] const QByteArray& salt() const { return m_salt; }
    [[nodiscard]] const QByteArray& hash() const { return m_hash; }
    void set(const QByteArray& scheme, const QByteArray& salt, const QByteArray& hash);

  private:
    QByteArray m_scheme;
    QByteArray m_salt;
    QByteArray m_hash;
  };

  class ServerDocumentPasswords
  {
  public:
    /// The main or access password; a copy of an empty record for any other type.
    [[nodiscard]] ServerDocumentPassword password(int type) const;
    [[nodiscard]] ServerDocumentPassword& main() { return m_main; }
    [[nodiscard]] ServerDocumentPassword& access() { return m_access; }

  private:
    ServerDocumentPassword m_main;
    ServerDocumentPassword m_access;
  };

  /// Touched by the main thread only, except the loading flag, which the
  /// storage clears from its result executor and others may wait on.
  class ServerDocument : public std::enable_shared_from_this<ServerDocument>
  {
  public:
    static std::shared_ptr<ServerDocument> create(Wendrel::TypeRegistry* typeRegistry);
    ~ServerDocument();

    [[nodiscard]] const QByteArray& documentId() const;
    void setDocumentId(const QByteArray& id);
    [[nodiscard]] const QString& documentName() const;
    void setDocumentName(const QString& name);
    [[nodiscard]] const QByteArray& documentType() const;
    void setDocumentType(const QByteArray& type);
    [[nodiscard]] int documentVersion() const;
    void setDocumentVersion(int version);
    [[nodiscard]] DocumentState documentState() const;
    void setDocumentState(DocumentState state);
    [[nodiscard]] Torvik::TimeStamp createdTimestamp() const;
    void setCreatedTimestamp(Torvik::TimeStamp stamp);
    [[nodiscard]] Torvik::TimeStamp modifiedTimestamp() const;
    /// Also updates the stored metadata unless the document is loading or
    /// has no defined root node.
    void setModifiedTimestamp(Torvik::TimeStamp stamp);
    [[nodiscard]] uint64_t size() const;
    void setSize(uint64_t size);
    [[nodiscard]] bool hasDefinedRootNode() const;
    void setHasDefinedRootNode(bool defined);

    [[nodiscard]] std::shared_ptr<ServerNode> rootNode() const;
    void setRootNode(std::shared_ptr<ServerNode> root);
    [[nodiscard]] ServerDocumentPasswords& passwords();
    [[nodiscard]] const ServerDocumentPasswords& passwords() const;
    [[nodiscard]] std::shared_ptr<ServerDocumentNodeTypes> nodeTypes() const;
    void setNodeTypes(std::shared_ptr<ServerDocumentNodeTypes> types);
    [[nodiscard]] Wendrel::TypeRegistry* typeRegistry() const;
    [[nodiscard]] std::shared_ptr<DocumentStorage> storage() const;
    void setStorage(std::shared_ptr<DocumentStorage> storage);

    [[nodiscard]] bool dataBaseLoadingInProgress() const;
    /// Clearing it releases whoever waits in `waitForDatabaseLoad`.
    void setDataBaseLoadingInProgress(bool loading);
    /// Waits until no load is in progress; false on time-out.
    bool waitForDatabaseLoad(std::chrono::milliseconds timeout) const;

  private:
    explicit ServerDocument(Wendrel::TypeRegistry* typeRegistry);
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
