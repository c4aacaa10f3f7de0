// Tandel/documents/DocumentJSON.hpp - a whole document as the clients export and
// import it: its metadata and node texts, each compressed, and the assets
// it refers to.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Tandel
{
  struct DocumentJSON
  {
    struct Asset
    {
      /// The asset's private hash, raw bytes.
      QByteArray hash;
      /// Bytes of the asset's file.
      uint64_t size = 0;
      /// The file name the asset was uploaded with.
      QString name;
    };

    /// The metadata object as indented JSON text, in qCompress form (a
    /// 4-byte big-endian length, then a zlib stream).
    QByteArray metadata;
    /// The nodes document ("document-nodes.json" text), compressed the same way.
    QByteArray nodes;
    std::vector<Asset> assets;

    /// No metadata and no nodes: what a document without a tree exports.
    [[nodiscard]] bool isEmpty() const { return metadata.isEmpty() && nodes.isEmpty(); }
  };
} // namespace Tandel
