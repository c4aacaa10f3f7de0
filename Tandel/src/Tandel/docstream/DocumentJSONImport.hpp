// Tandel/docstream/DocumentJSONImport.hpp - the checked conversion of an imported
// DocumentJSON (compressed texts from a client) into the file form of a
// document, run on a background thread.
//
// The texts come from a peer: they are uncompressed with a cap on the bytes
// they may grow to (and a bound on what all conversions hold together),
// scanned as they come out (no repeated keys, bounded nesting, a bounded
// node count), parsed, and their node tree is checked (every node hangs
// below the root, no parent cycles, a bounded depth, no zero bytes in ids
// and names) before the usual loaders and migrations see them.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace Tandel
{
  class JSONStorageDocument;
  class ServerDocumentTypes;
  class Settings;

  class DocumentJSONImport
  {
  public:
    struct Limits
    {
      /// Most bytes that each compressed text may uncompress to.
      int64_t maxUncompressedBytes = DefaultMaxUncompressedBytes;
      /// Most nodes a document may bring.
      int64_t maxNodes = DefaultMaxNodes;
      /// Deepest level below the root (the root is level 0).
      int maxDepth = DefaultMaxDepth;
      /// Most bytes that all conversions of the process may hold
      /// uncompressed together; past it a conversion is refused as busy.
      int64_t maxInflatingBytes = DefaultMaxInflatingBytes;

      /// The limits of the keys "document-import/max-uncompressed-bytes",
      /// "document-import/max-nodes" and "document-import/max-inflating-bytes";
      /// a missing, unreadable or non-positive value gives the default.
      static Limits fromSettings(const Settings& settings);
    };

    static constexpr int64_t DefaultMaxUncompressedBytes = 256ll * 1024 * 1024;
    static constexpr int64_t DefaultMaxNodes = 5'000'000;
    static constexpr int64_t DefaultMaxInflatingBytes = 512ll * 1024 * 1024;
    /// The depth to which the stores and the tree builder keep a tree.
    static constexpr int DefaultMaxDepth = 1000;

    struct Result
    {
      std::unique_ptr<JSONStorageDocument> document;
      /// The raw bytes of the "preview" member (a private asset hash); empty
      /// when there is none.
      QByteArray preview;
    };

    /// Decides on the document type that the metadata names, before the
    /// nodes are read: false refuses the import there.
    using TypeCheck = std::function<bool(const QByteArray& documentType)>;

    /// The document of an export's texts, migrated to the current version
    /// and with the node types of its type; or the reason it was refused, a
    /// sentence for the client. A migration step that throws refuses the
    /// import with the step's error. `admitType`, when given, sees the type
    /// once the metadata is read; nothing of the nodes is uncompressed for a
    /// type it refuses.
    [[nodiscard]] static std::expected<Result, QString> convert(const QByteArray& compressedMetadata,
                                                                const QByteArray& compressedNodes,
                                                                const ServerDocumentTypes& types, const Limits& limits,
                                                                const TypeCheck& admitType = {});

    /// The bytes of a text in qCompress form (4-byte big-endian length, then
    /// a zlib stream), never more than `maxBytes`; the zlib check sum must
    /// match. The announced length is only checked against the cap, never
    /// trusted for an allocation.
    [[nodiscard]] static std::expected<QByteArray, QString> uncompress(const QByteArray& compressed, int64_t maxBytes);

    /// The bytes that conversions of this process hold uncompressed now, and
    /// the most they held together since the last reset.
    [[nodiscard]] static int64_t inflatingBytes();
    [[nodiscard]] static int64_t peakInflatingBytes();
    static void resetPeakInflatingBytes();
  };
} // namespace Tandel
