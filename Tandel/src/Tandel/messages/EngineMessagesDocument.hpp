// Tandel/messages/EngineMessagesDocument.hpp - the messages of the document stream
// (transport stream 8, numbers 400 to 422): subscribing to and leaving a
// document, the document list and its updates, creating, renaming, deleting,
// archiving, loading and saving documents, passwords, and a document's whole
// content as JSON for export and import.
//
// Every field takes a multiple of 4 bytes on the wire. Text limits count
// bytes of the UTF-8 form. "Strict" fields refuse a longer value when written
// (std::invalid_argument "Too long text field"), "cut" fields are shortened
// to the limit; readers refuse anything over the limit. Types 418 to 420 have
// a name in the type table and nothing else.
#pragma once

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/messages/DocumentInfoRecord.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  /// One asset referenced by an exported document.
  struct AssetInfo
  {
    /// Bytes.
    uint64_t size = 0;
    /// The asset's private hash, raw bytes (at most 1000).
    QByteArray hash;
    /// The asset's file name (at most 1000 bytes, cut).
    QString name;

    bool operator==(const AssetInfo&) const = default;
  };

  /// 400, client: open a document under a wire id of the client's choice.
  class MessageDocumentSubscribe : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    uint32_t wireId = 0;
    /// At most 100 bytes; empty when the document has none.
    QString password;
    DocumentPasswordType passwordType = DocumentPasswordMain;
  };

  /// 401, client: close the document of a wire id. No answer.
  class MessageDocumentUnsubscribe : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t wireId = 0;
  };

  /// 402, client: asks for every document the user may see (answered by 403
  /// with the complete flag set). No fields.
  class MessageDocumentRequestListAll : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
  };

  /// 403, server: the document list, or one new or changed entry.
  class MessageDocumentInfoList : public MessageObject
  {
  public:
    /// A reader refuses more entries than this.
    static constexpr uint32_t MAX_ENTRIES = 100000;

    /// Throws std::invalid_argument "MessageDocumentInfoList # Too many
    /// documents in a message" for a count over MAX_ENTRIES; entries are
    /// kept as they are read, so the count never decides an allocation.
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// True for the answer to 402, which holds every document the user may
    /// see; false when one entry is announced.
    bool complete = false;
    QList<DocumentInfoRecord> entries;
  };

  /// 404, client: create a document.
  class MessageDocumentNew : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// The new document's main password (at most 100 bytes), empty for none.
    QString password;
    /// The wire id under which the client will see the new document.
    uint32_t wireId = 0;
    /// The client's proposal: name, version, type and a new id.
    DocumentInfoRecord entry;
  };

  /// 405, server: the answer to 404.
  class MessageDocumentNewResponse : public MessageObject
  {
  public:
    static constexpr int32_t RESULT_CREATED = 1;
    static constexpr int32_t RESULT_REFUSED = 2;

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t wireId = 0;
    /// RESULT_CREATED; any other value: not created.
    int32_t result = 0;
    /// The reason of a failure, or a notice (at most 1000 bytes, cut).
    QString message;
    /// The name the document was created under (at most 500 bytes, cut).
    QString documentName;
  };

  /// 406, both ways: a state change request (client, answered by 412) or the
  /// notice of a document's new state (server; flags, password and request
  /// id are then 0 or empty).
  class MessageDocumentChangeState : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    /// The state's name ("active_autosave", ...), at most 20 bytes. Read as
    /// sent: checking the name is the receiver's concern.
    QByteArray state;
    /// 0 none, 1 save, 2 reload; read as sent, checked by the receiver.
    int32_t changeFlags = 0;
    /// At most 100 bytes.
    QString password;
    DocumentPasswordType passwordType = DocumentPasswordMain;
    int32_t requestId = 0;
  };

  /// The one layout of 407, 408, 411 and 421: a document, a password and a
  /// request id. Each request is its own class for its own type number.
  class MessageDocumentPasswordRequest : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
    /// The number written first.
    [[nodiscard]] virtual MessageType messageType() const = 0;

    /// At most 100 bytes.
    QByteArray documentId;
    /// At most 100 bytes (411: the password to verify).
    QString password;
    DocumentPasswordType passwordType = DocumentPasswordMain;
    int32_t requestId = 0;
  };

  /// 407, client: reload the document from the store (answered by 412).
  class MessageDocumentLoadFromStorage : public MessageDocumentPasswordRequest
  {
  public:
    [[nodiscard]] MessageType messageType() const override;
  };

  /// 408, client: store the document now (answered by 412).
  class MessageDocumentSaveToStorage : public MessageDocumentPasswordRequest
  {
  public:
    [[nodiscard]] MessageType messageType() const override;
  };

  /// 411, client: is this the document's password? (answered by 412).
  class MessageDocumentVerifyPassword : public MessageDocumentPasswordRequest
  {
  public:
    [[nodiscard]] MessageType messageType() const override;
  };

  /// 421, client: delete (archive) the document (answered by 412).
  class MessageDocumentDelete : public MessageDocumentPasswordRequest
  {
  public:
    [[nodiscard]] MessageType messageType() const override;
  };

  /// 409, server: the answer to 400.
  class MessageDocumentSubscribeResponse : public MessageObject
  {
  public:
    static constexpr int32_t RESULT_SUBSCRIBED = 1;
    static constexpr int32_t RESULT_NOT_FOUND = 2;
    static constexpr int32_t RESULT_NOT_SHARED = 3;
    static constexpr int32_t RESULT_ARCHIVED = 4;
    static constexpr int32_t RESULT_SERVER_FAILURE = 5;
    static constexpr int32_t RESULT_DENIED = 6;
    /// Bit of `flags`: the document is open for viewing only.
    static constexpr uint64_t FLAG_VIEW_ONLY = 1;

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// The id of the request (at most 100 bytes).
    QByteArray documentId;
    int32_t result = 0;
    /// The reason of a failure, or a sharing warning (at most 1000 bytes, cut).
    QString message;
    uint64_t flags = 0;
  };

  /// 410, client: set or remove one of the document's passwords (answered by
  /// 412).
  class MessageDocumentChangePassword : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    /// At most 100 bytes.
    QString currentPassword;
    /// At most 100 bytes; empty removes the password.
    QString newPassword;
    /// Which of the two passwords changes.
    DocumentPasswordType passwordType = DocumentPasswordMain;
    int32_t requestId = 0;
  };

  /// 412, server: the answer to 406, 407, 408, 410, 411, 417 and 421.
  class MessageDocumentChangeResponse : public MessageObject
  {
  public:
    static constexpr int32_t RESULT_DONE = 0;
    static constexpr int32_t RESULT_FAILED = 1;
    static constexpr int32_t RESULT_DENIED = 2;

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    /// The reason of a failure; its UTF-8 form is cut at 1000 bytes.
    QString message;
    int32_t result = 0;
    int32_t requestId = 0;
  };

  /// 413, client: the document's whole content as JSON (answered by 414).
  class MessageDocumentJSONRequest : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    /// At most 100 bytes.
    QString password;
    DocumentPasswordType passwordType = DocumentPasswordMain;
    int32_t requestId = 0;
  };

  /// 414, server: a document as JSON (the answer to 413). 415 shares its
  /// layout and adds a folder id.
  class MessageDocumentJSONResponse : public MessageObject
  {
  public:
    enum Kind : int32_t
    {
      KindDelivered = 1,
      KindInvalidPassword = 2,
      KindMissingOrDenied = 3,
    };
    static constexpr unsigned int MAX_METADATA_BYTES = 10000;
    static constexpr unsigned int MAX_NODES_BYTES = 100000000;

    /// Throws std::invalid_argument "MessageDocumentJsonResponse::read bad
    /// enum" for a kind outside 1 to 3. Assets are kept as they are read.
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
    /// The number written first: 414 here, 415 for the import.
    [[nodiscard]] virtual MessageType messageType() const;

    /// At most 100 bytes (empty in 414; 415: the id the client chose).
    QByteArray documentId;
    int32_t requestId = 0;
    Kind kind = KindDelivered;
    /// The reason of a failure (at most 1000 bytes, cut).
    QString message;
    /// Compressed JSON metadata, at most MAX_METADATA_BYTES.
    QByteArray metadata;
    /// Compressed JSON nodes, at most MAX_NODES_BYTES.
    QByteArray nodes;
    QList<AssetInfo> assets;
  };

  /// 415, client: create a document from its JSON form (answered by 416).
  class MessageDocumentJSONImport : public MessageDocumentJSONResponse
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
    [[nodiscard]] MessageType messageType() const override;

    /// The folder of the folder tree that files the document (at most 128
    /// bytes).
    QByteArray folderId;
  };

  /// 416, server: the answer to 415.
  class MessageDocumentJSONImportResponse : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    bool success = false;
    int32_t requestId = 0;
    /// The reason of a failure (at most 1000 bytes, cut).
    QString message;
    /// Assets the server still needs: hash (at most 1000 bytes) to the byte
    /// offset from which it wants the asset sent. A hash read twice keeps the
    /// later offset.
    QHash<QByteArray, uint64_t> missingAssets;
  };

  /// 417, client: rename a document (answered by 412). The password counts
  /// as the main password.
  class MessageDocumentChangeName : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    /// At most 500 bytes, cut.
    QString newName;
    /// At most 100 bytes.
    QString password;
    int32_t requestId = 0;
  };

  /// 422, server: a document's new size and modification time.
  class MessageDocumentInfoUpdate : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// At most 100 bytes.
    QByteArray documentId;
    uint64_t size = 0;
    /// A `Torvik::TimeStamp` value.
    int64_t modified = 0;
  };
} // namespace Tandel
