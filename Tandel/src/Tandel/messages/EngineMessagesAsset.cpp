/*
 * Puts the asset messages into their wire form and reads them back, covering upload, download,
 * data chunks and duplication. Each write starts with the message type number, while the matching
 * read starts at the field after it, so the type must have been consumed before read is called.
 * Fields are untagged and depend on their order, which each pair has to keep identical. File names
 * and error texts are cut to their limit when written, whereas hashes and chunk data go through
 * the plain write.
 */
#include <Tandel/messages/EngineMessagesAsset.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

namespace Tandel
{
  namespace
  {
    // Protocol numbers above this one carry the text of a download answer.
    constexpr uint32_t downloadTextSince = 30100;
  } // namespace

  // Announces the file by name, private hash and size; the content itself is not part of this
  // message.
  void MessageAssetSet::read(MessageReader& reader)
  {
    requestId = reader.readValue<uint32_t>();
    attributeId = reader.readValue<uint32_t>();
    reader.readString(fileName, assetFileNameMax);
    reader.readBinary(privateHash, assetHashFieldMax);
    size = reader.readValue<uint64_t>();
  }

  void MessageAssetSet::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_SET);
    writer.writeValue(requestId);
    writer.writeValue(attributeId);
    writer.writeTruncated(fileName, assetFileNameMax);
    writer.write(privateHash, assetHashFieldMax);
    writer.writeValue(size);
  }

  void MessageAssetSetResponse::read(MessageReader& reader)
  {
    requestId = reader.readValue<uint32_t>();
    size = reader.readValue<uint64_t>();
    status = reader.readValue<uint32_t>();
  }

  void MessageAssetSetResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_SET_RESPONSE);
    writer.writeValue(requestId);
    writer.writeValue(size);
    writer.writeValue(status);
  }

  // The asset is named by its public hash here, while MessageAssetSet uses the private one.
  void MessageAssetDownload::read(MessageReader& reader)
  {
    requestId = reader.readValue<uint32_t>();
    reader.readBinary(publicHash, assetHashFieldMax);
    offset = reader.readValue<uint64_t>();
    priority = reader.readValue<float>();
  }

  void MessageAssetDownload::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_DOWNLOAD);
    writer.writeValue(requestId);
    writer.write(publicHash, assetHashFieldMax);
    writer.writeValue(offset);
    writer.writeValue(priority);
  }

  void MessageAssetDownloadResponse::read(MessageReader& reader)
  {
    requestId = reader.readValue<uint32_t>();
    status = reader.readValue<uint32_t>();
    // Cleared first, so that a message object used again does not keep the text of an earlier
    // answer when the protocol carries none.
    text.clear();
    // The comparison is strict: at protocol 30100 the message ends after the status, from 30101 on
    // the text follows.
    if (reader.protocolVersion() > downloadTextSince)
      reader.readString(text, assetErrorTextMax);
  }

  void MessageAssetDownloadResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_DOWNLOAD_RESPONSE);
    writer.writeValue(requestId);
    writer.writeValue(status);
    // Must be the same condition as in read; otherwise the other side would miss the text or
    // expect one that was never sent.
    if (writer.protocolVersion() > downloadTextSince)
      writer.writeTruncated(text, assetErrorTextMax);
  }

  // A chunk has no request id, so the public hash and the offset are all that tells the receiver
  // where the data belongs.
  void MessageAssetDataChunk::read(MessageReader& reader)
  {
    reader.readBinary(publicHash, assetHashFieldMax);
    offset = reader.readValue<uint64_t>();
    reader.readBinary(data, assetChunkDataMax);
  }

  void MessageAssetDataChunk::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_DATA_CHUNK);
    writer.write(publicHash, assetHashFieldMax);
    writer.writeValue(offset);
    writer.write(data, assetChunkDataMax);
  }

  // Like the chunk, the error refers to the asset by its hash and not to a request. Its text is
  // there in every protocol version, unlike that of the download answer.
  void MessageAssetDataChunkError::read(MessageReader& reader)
  {
    reader.readBinary(publicHash, assetHashFieldMax);
    code = reader.readValue<int32_t>();
    reader.readString(text, assetErrorTextMax);
  }

  void MessageAssetDataChunkError::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_DATA_CHUNK_ERROR);
    writer.write(publicHash, assetHashFieldMax);
    writer.writeValue(code);
    writer.writeTruncated(text, assetErrorTextMax);
  }

  // Refers to the asset by its public hash and carries neither file name nor size.
  void MessageAssetDuplicate::read(MessageReader& reader)
  {
    requestId = reader.readValue<uint32_t>();
    attributeId = reader.readValue<uint32_t>();
    reader.readBinary(publicHash, assetHashFieldMax);
  }

  void MessageAssetDuplicate::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_ASSET_DUPLICATE);
    writer.writeValue(requestId);
    writer.writeValue(attributeId);
    writer.write(publicHash, assetHashFieldMax);
  }
} // namespace Tandel
