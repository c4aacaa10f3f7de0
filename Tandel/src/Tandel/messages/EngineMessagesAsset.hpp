// Tandel/messages/EngineMessagesAsset.hpp - the asset messages (numbers 800 to
// 806): the requests that point an asset attribute at a stored asset or start
// a download travel on the node-sync stream 2 with their answers; the asset
// bytes themselves and transfer failures travel on the asset stream 9.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace Tandel
{
  /// Largest hash field of an asset message in bytes.
  inline constexpr unsigned int assetHashFieldMax = 64;
  /// Largest data field of one asset chunk in bytes (64 MiB).
  inline constexpr unsigned int assetChunkDataMax = 67108864;
  /// Largest text of a transfer failure or download answer in bytes.
  inline constexpr unsigned int assetErrorTextMax = 65536;
  /// Largest file name of an announced upload in bytes.
  inline constexpr unsigned int assetFileNameMax = 1024;

  /// 800, client to server: point an asset attribute at the asset of a
  /// private hash, announcing its size and the name it was uploaded under.
  class MessageAssetSet : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t requestId = 0;
    /// The client's id of the asset attribute.
    uint32_t attributeId = 0;
    /// Cut at a character boundary to `assetFileNameMax` bytes when written.
    QString fileName;
    QByteArray privateHash;
    uint64_t size = 0;
  };

  /// 801, server to client: the answer to an asset set or duplicate request.
  class MessageAssetSetResponse : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t requestId = 0;
    /// Bytes of the asset the server holds.
    uint64_t size = 0;
    /// 0 set, 1 set and the client is to upload the data, 2 refused.
    uint32_t status = 2;
  };

  /// 802, client to server: send the asset of a public hash from an offset.
  class MessageAssetDownload : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t requestId = 0;
    QByteArray publicHash;
    uint64_t offset = 0;
    /// Larger is sooner.
    float priority = 0.f;
  };

  /// 803, server to client: whether a download will be sent. The text is on
  /// the wire only above protocol 3.1.0 (30100).
  class MessageAssetDownloadResponse : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t requestId = 0;
    /// 0 the asset will be sent, 1 it will not.
    uint32_t status = 1;
    /// Empty on success, the reason otherwise.
    QString text;
  };

  /// 804, either way on stream 9: the next bytes of an asset file.
  class MessageAssetDataChunk : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    QByteArray publicHash;
    /// File position of the first byte of `data`.
    uint64_t offset = 0;
    QByteArray data;
  };

  /// 805, either way on stream 9: a transfer of an asset stopped.
  class MessageAssetDataChunkError : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// The receiving side already has a writer for the asset: a duplicate
    /// transfer, not logged as an error.
    static constexpr int32_t codeDuplicate = 1;

    QByteArray publicHash;
    /// `codeDuplicate`, or 0 for any other failure.
    int32_t code = 0;
    /// Cut at a character boundary to `assetErrorTextMax` bytes when written.
    QString text;
  };

  /// 806, client to server: point an asset attribute at a known asset by its
  /// public hash alone.
  class MessageAssetDuplicate : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t requestId = 0;
    uint32_t attributeId = 0;
    QByteArray publicHash;
  };
} // namespace Tandel
