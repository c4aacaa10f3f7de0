/*
 * Encodes and decodes the messages of the document stream. A write emits the type number and then
 * the fields in the order its read takes them; read starts at the first field, so the type number
 * must already be consumed. Ids, passwords, hashes and binary content are refused when too long,
 * while names and messages meant for people are cut. Requests that share a layout share one read
 * and write and differ through the virtual messageType, and the JSON import extends the JSON
 * response the same way.
 */
#include <Tandel/messages/EngineMessagesDocument.hpp>

#include <Tandel/messages/EngineMessagesPrivate.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <stdexcept>

namespace Tandel
{
  using namespace MessageFields;

  namespace
  {
    // These limits count bytes and serve both directions of a field. Lowering one makes read
    // refuse what a peer with the larger limit may still send.
    constexpr unsigned int ID_MAX = 100;
    constexpr unsigned int DOCUMENT_PASSWORD_MAX = 100;
    constexpr unsigned int DOCUMENT_NAME_MAX_BYTES = 500;
    constexpr unsigned int DOCUMENT_MESSAGE_MAX = 1000;
    constexpr unsigned int DOCUMENT_STATE_MAX = 20;
    constexpr unsigned int HASH_MAX = 1000;
    constexpr unsigned int ASSET_NAME_MAX = 1000;
    constexpr unsigned int FOLDER_ID_MAX = 128;

    // Keeps the wire form of the password type, a signed 32-bit number, in one place for the reads
    // that carry it; writePasswordType is its counterpart.
    DocumentPasswordType readPasswordType(MessageReader& reader) { return toPasswordType(reader.readValue<int32_t>()); }

    void writePasswordType(MessageWriter& writer, DocumentPasswordType type) { writer.writeValue(int32_t(type)); }

    // The parameter type fixes the width at four bytes, matching the readValue<uint32_t> in the
    // reads.
    void writeWireId(MessageWriter& writer, uint32_t wireId) { writer.writeValue(wireId); }
  } // namespace

  // 400

  void MessageDocumentSubscribe::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    wireId = reader.readValue<uint32_t>();
    password = readText(reader, DOCUMENT_PASSWORD_MAX);
    passwordType = readPasswordType(reader);
  }

  void MessageDocumentSubscribe::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_SUBSCRIBE);
    // The id and password are never shortened: a cut id could name another document, and a cut
    // password would no longer match.
    writer.write(documentId, ID_MAX);
    writeWireId(writer, wireId);
    writer.write(password, DOCUMENT_PASSWORD_MAX);
    writePasswordType(writer, passwordType);
  }

  // 401

  void MessageDocumentUnsubscribe::read(MessageReader& reader) { wireId = reader.readValue<uint32_t>(); }

  void MessageDocumentUnsubscribe::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_UNSUBSCRIBE);
    writeWireId(writer, wireId);
  }

  // 402

  void MessageDocumentRequestListAll::read(MessageReader&) {}

  void MessageDocumentRequestListAll::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_REQUEST_LIST_ALL);
  }

  // 403

  void MessageDocumentInfoList::read(MessageReader& reader)
  {
    // Any nonzero number counts as complete, so both 1 and 2 give true. The success flag of 416 is
    // stricter.
    complete = reader.readValue<int32_t>() != 0;
    const uint32_t count = readCount(reader);
    // Checked before the loop, so an excessive count is refused without reading a single entry:
    // 100000 passes, 100001 throws. The old entries are still in place at that point.
    if (count > MAX_ENTRIES)
      throw std::invalid_argument("MessageDocumentInfoList # Too many documents in a message");
    // A reused message must not keep its earlier list. If a record fails to read later, entries
    // holds those read before it.
    entries.clear();
    for (uint32_t i = 0; i < count; ++i)
    {
      // A new record for each round keeps fields of one entry from leaking into the next.
      DocumentInfoRecord record;
      readDocumentInfoRecord(reader, record);
      entries.append(std::move(record));
    }
  }

  void MessageDocumentInfoList::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_INFO_LIST);
    writer.writeValue(int32_t(complete ? 1 : 0));
    // MAX_ENTRIES is not applied here; a longer list is refused by read on the receiving side.
    writeCount(writer, entries.size());
    for (const DocumentInfoRecord& record : entries)
      writeDocumentInfoRecord(writer, record);
  }

  // 404

  void MessageDocumentNew::read(MessageReader& reader)
  {
    // The password comes before the wire id, the reverse of their order in 400.
    password = readText(reader, DOCUMENT_PASSWORD_MAX);
    wireId = reader.readValue<uint32_t>();
    readDocumentInfoRecord(reader, entry);
  }

  void MessageDocumentNew::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_NEW);
    writer.write(password, DOCUMENT_PASSWORD_MAX);
    writeWireId(writer, wireId);
    writeDocumentInfoRecord(writer, entry);
  }

  // 405

  void MessageDocumentNewResponse::read(MessageReader& reader)
  {
    wireId = reader.readValue<uint32_t>();
    // Taken without a range check, since any number other than RESULT_CREATED already means that
    // nothing was created.
    result = reader.readValue<int32_t>();
    message = readText(reader, DOCUMENT_MESSAGE_MAX);
    documentName = readText(reader, DOCUMENT_NAME_MAX_BYTES);
  }

  void MessageDocumentNewResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_NEW_RESPONSE);
    writeWireId(writer, wireId);
    writer.writeValue(result);
    // An overlong reason is shortened so that it does not stop the answer from being sent.
    writer.writeTruncated(message, DOCUMENT_MESSAGE_MAX);
    writer.writeTruncated(documentName, DOCUMENT_NAME_MAX_BYTES);
  }

  // 406

  void MessageDocumentChangeState::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    state = readBytes(reader, DOCUMENT_STATE_MAX);
    changeFlags = reader.readValue<int32_t>();
    password = readText(reader, DOCUMENT_PASSWORD_MAX);
    passwordType = readPasswordType(reader);
    requestId = reader.readValue<int32_t>();
  }

  // The layout has no optional fields, so a server's notice also writes the flags, password and
  // request id, as 0 or empty.
  void MessageDocumentChangeState::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_CHANGE_STATE);
    writer.write(documentId, ID_MAX);
    writer.write(state, DOCUMENT_STATE_MAX);
    writer.writeValue(changeFlags);
    writer.write(password, DOCUMENT_PASSWORD_MAX);
    writePasswordType(writer, passwordType);
    writer.writeValue(requestId);
  }

  // 407, 408, 411, 421

  void MessageDocumentPasswordRequest::read(MessageReader& reader)
  {
    // Nothing here tells which of the four requests arrived; the caller chooses that by the class
    // of the object it reads into.
    documentId = readBytes(reader, ID_MAX);
    password = readText(reader, DOCUMENT_PASSWORD_MAX);
    passwordType = readPasswordType(reader);
    requestId = reader.readValue<int32_t>();
  }

  void MessageDocumentPasswordRequest::write(MessageWriter& writer) const
  {
    // The virtual call supplies the number of the concrete class: a MessageDocumentDelete writes
    // 421 and then the shared fields.
    writer.writeMessageType(messageType());
    writer.write(documentId, ID_MAX);
    writer.write(password, DOCUMENT_PASSWORD_MAX);
    writePasswordType(writer, passwordType);
    writer.writeValue(requestId);
  }

  // These numbers are all that separates the four requests on the wire. A wrong one would still
  // parse, but as another request, for example a delete in place of a save.
  MessageType MessageDocumentLoadFromStorage::messageType() const { return MESSAGE_DOCUMENT_LOAD_FROM_STORAGE; }
  MessageType MessageDocumentSaveToStorage::messageType() const { return MESSAGE_DOCUMENT_SAVE_TO_STORAGE; }
  MessageType MessageDocumentVerifyPassword::messageType() const { return MESSAGE_DOCUMENT_VERIFY_PASSWORD; }
  MessageType MessageDocumentDelete::messageType() const { return MESSAGE_DOCUMENT_DELETE; }

  // 409

  void MessageDocumentSubscribeResponse::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    result = reader.readValue<int32_t>();
    message = readText(reader, DOCUMENT_MESSAGE_MAX);
    // The whole 64-bit value is kept, so test FLAG_VIEW_ONLY as a bit and do not compare flags
    // with it.
    flags = reader.readValue<uint64_t>();
  }

  void MessageDocumentSubscribeResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE);
    writer.write(documentId, ID_MAX);
    writer.writeValue(result);
    writer.writeTruncated(message, DOCUMENT_MESSAGE_MAX);
    writer.writeValue(flags);
  }

  // 410

  void MessageDocumentChangePassword::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    // Both passwords have the same form and limit, so a reader cannot notice if the sender swaps
    // them; the current one goes first.
    currentPassword = readText(reader, DOCUMENT_PASSWORD_MAX);
    newPassword = readText(reader, DOCUMENT_PASSWORD_MAX);
    passwordType = readPasswordType(reader);
    requestId = reader.readValue<int32_t>();
  }

  void MessageDocumentChangePassword::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_CHANGE_PASSWORD);
    writer.write(documentId, ID_MAX);
    writer.write(currentPassword, DOCUMENT_PASSWORD_MAX);
    writer.write(newPassword, DOCUMENT_PASSWORD_MAX);
    writePasswordType(writer, passwordType);
    writer.writeValue(requestId);
  }

  // 412

  void MessageDocumentChangeResponse::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    // The sender cuts this text by bytes, so it may end inside a character. With 999 ASCII bytes
    // and then a two-byte character, the cut at 1000 keeps only half of that character; fromUtf8
    // accepts such input without failing. The text also precedes the result here, unlike in 405
    // and 409.
    message = QString::fromUtf8(readBytes(reader, DOCUMENT_MESSAGE_MAX));
    result = reader.readValue<int32_t>();
    requestId = reader.readValue<int32_t>();
  }

  void MessageDocumentChangeResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_CHANGE_RESPONSE);
    writer.write(documentId, ID_MAX);
    // This field is cut by bytes, not by characters.
    writer.writeTruncated(message.toUtf8(), DOCUMENT_MESSAGE_MAX);
    writer.writeValue(result);
    writer.writeValue(requestId);
  }

  // 413

  void MessageDocumentJSONRequest::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    password = readText(reader, DOCUMENT_PASSWORD_MAX);
    passwordType = readPasswordType(reader);
    requestId = reader.readValue<int32_t>();
  }

  void MessageDocumentJSONRequest::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_JSON_REQUEST);
    writer.write(documentId, ID_MAX);
    writer.write(password, DOCUMENT_PASSWORD_MAX);
    writePasswordType(writer, passwordType);
    writer.writeValue(requestId);
  }

  // 414

  void MessageDocumentJSONResponse::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    requestId = reader.readValue<int32_t>();
    const int32_t status = reader.readValue<int32_t>();
    // The range is checked before the cast, so kind only ever receives one of its three named
    // values; 0 and 4 both throw. The document id and request id have been replaced by then.
    if (status < KindDelivered || status > KindMissingOrDenied)
      throw std::invalid_argument("MessageDocumentJsonResponse::read bad enum");
    kind = Kind(status);
    message = readText(reader, DOCUMENT_MESSAGE_MAX);
    // Emptied first so that nothing from an earlier read of this object can remain.
    metadata.clear();
    reader.readBinary(metadata, MAX_METADATA_BYTES);
    nodes.clear();
    reader.readBinary(nodes, MAX_NODES_BYTES);
    const uint32_t count = readCount(reader);
    assets.clear();
    for (uint32_t i = 0; i < count; ++i)
    {
      AssetInfo asset;
      asset.size = reader.readValue<uint64_t>();
      reader.readBinary(asset.hash, HASH_MAX);
      asset.name = readText(reader, ASSET_NAME_MAX);
      assets.append(std::move(asset));
    }
  }

  void MessageDocumentJSONResponse::write(MessageWriter& writer) const
  {
    // Must stay a virtual call: the import reuses this whole function and gets 415 written in
    // place of 414.
    writer.writeMessageType(messageType());
    writer.write(documentId, ID_MAX);
    writer.writeValue(requestId);
    writer.writeValue(int32_t(kind));
    writer.writeTruncated(message, DOCUMENT_MESSAGE_MAX);
    // Metadata and nodes are compressed, so a shortened form would be useless; too long a value is
    // refused instead.
    writer.write(metadata, MAX_METADATA_BYTES);
    writer.write(nodes, MAX_NODES_BYTES);
    writeCount(writer, assets.size());
    for (const AssetInfo& asset : assets)
    {
      writer.writeValue(asset.size);
      writer.write(asset.hash, HASH_MAX);
      // The name may be cut because the hash, written in full, is what identifies the asset.
      writer.writeTruncated(asset.name, ASSET_NAME_MAX);
    }
  }

  // Not pure, unlike in the password requests, because this class is itself sent as 414.
  MessageType MessageDocumentJSONResponse::messageType() const { return MESSAGE_DOCUMENT_JSON_RESPONSE; }

  // 415

  void MessageDocumentJSONImport::read(MessageReader& reader)
  {
    // The folder id follows the complete response layout, after the last asset, so the base has to
    // read first.
    MessageDocumentJSONResponse::read(reader);
    folderId = readBytes(reader, FOLDER_ID_MAX);
  }

  void MessageDocumentJSONImport::write(MessageWriter& writer) const
  {
    // The base also writes the type number, through messageType, so writing one here would put it
    // out twice.
    MessageDocumentJSONResponse::write(writer);
    writer.write(folderId, FOLDER_ID_MAX);
  }

  MessageType MessageDocumentJSONImport::messageType() const { return MESSAGE_DOCUMENT_JSON_IMPORT; }

  // 416

  void MessageDocumentJSONImportResponse::read(MessageReader& reader)
  {
    // Only exactly 1 means success; 0, 2 or a negative number reads as failure.
    success = reader.readValue<int32_t>() == 1;
    requestId = reader.readValue<int32_t>();
    message = readText(reader, DOCUMENT_MESSAGE_MAX);
    // The lambda reads one entry, the hash and then its offset. An offset of 4096 asks for the
    // asset from byte 4096 on, and 0 asks for all of it.
    missingAssets = readMap<QHash<QByteArray, uint64_t>>(reader, [&reader](QHash<QByteArray, uint64_t>& map) {
      QByteArray hash;
      reader.readBinary(hash, HASH_MAX);
      const uint64_t offset = reader.readValue<uint64_t>();
      map.insert(hash, offset);
    });
  }

  void MessageDocumentJSONImportResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE);
    writer.writeValue(int32_t(success ? 1 : 0));
    writer.writeValue(requestId);
    writer.writeTruncated(message, DOCUMENT_MESSAGE_MAX);
    writeCount(writer, missingAssets.size());
    // QHash has no defined order, so equal maps may be written in different orders; the reader
    // does not depend on it.
    for (auto it = missingAssets.cbegin(); it != missingAssets.cend(); ++it)
    {
      writer.write(it.key(), HASH_MAX);
      writer.writeValue(it.value());
    }
  }

  // 417

  void MessageDocumentChangeName::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    newName = readText(reader, DOCUMENT_NAME_MAX_BYTES);
    password = readText(reader, DOCUMENT_PASSWORD_MAX);
    // No password type is read before the request id, unlike in the other requests that carry both
    // a password and a request id.
    requestId = reader.readValue<int32_t>();
  }

  void MessageDocumentChangeName::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_CHANGE_NAME);
    writer.write(documentId, ID_MAX);
    // The name is cut to 500 bytes, so a document can end up with a shorter name than the one
    // asked for.
    writer.writeTruncated(newName, DOCUMENT_NAME_MAX_BYTES);
    writer.write(password, DOCUMENT_PASSWORD_MAX);
    writer.writeValue(requestId);
  }

  // 422

  void MessageDocumentInfoUpdate::read(MessageReader& reader)
  {
    documentId = readBytes(reader, ID_MAX);
    size = reader.readValue<uint64_t>();
    // Signed, while the size before it is unsigned. Both take eight bytes, so swapping them on one
    // side would still parse and give wrong values.
    modified = reader.readValue<int64_t>();
  }

  void MessageDocumentInfoUpdate::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_DOCUMENT_INFO_UPDATE);
    writer.write(documentId, ID_MAX);
    writer.writeValue(size);
    writer.writeValue(modified);
  }
} // namespace Tandel
