// Tandel/sync/DocumentMap.hpp - the documents one client connection has
// subscribed to, reachable by the client's wire id and by document id.
#pragma once

#include <QtCore/QHash>

#include <cstdint>
#include <memory>

namespace Tandel
{
  /// The client chooses the wire ids; a wire id names at most one document
  /// at a time. Both indexes of a document share one item. Main thread only.
  template <typename DocumentId, typename Document>
  class DocumentMap
  {
  public:
    struct DocumentItem
    {
      std::shared_ptr<Document> document;
      uint32_t wireId = 0;
      DocumentId documentId;
    };
    using ItemPtr = std::shared_ptr<DocumentItem>;

    [[nodiscard]] bool contains(uint32_t wireId) const { return m_byWireId.contains(wireId); }

    /// False, with nothing changed, when the wire id is already in use.
    bool add(uint32_t wireId, const DocumentId& documentId, std::shared_ptr<Document> document)
    {
      if (m_byWireId.contains(wireId))
        return false;
      auto item = std::make_shared<DocumentItem>(DocumentItem{std::move(document), wireId, documentId});
      m_byWireId.insert(wireId, item);
      m_byDocumentId.insert(documentId, std::move(item));
      return true;
    }

    /// The document of the wire id; null when the wire id is unknown.
    [[nodiscard]] std::shared_ptr<Document> document(uint32_t wireId) const
    {
      const ItemPtr item = m_byWireId.value(wireId);
      return item ? item->document : nullptr;
    }

    /// The item of a document id; null when the client has not subscribed
    /// to that document.
    [[nodiscard]] ItemPtr itemByDocumentId(const DocumentId& documentId) const
    {
      return m_byDocumentId.value(documentId);
    }

    /// Nothing happens for an unknown wire id.
    void remove(uint32_t wireId)
    {
      const ItemPtr item = m_byWireId.take(wireId);
      if (!item)
        return;
      // The document-id entry may meanwhile belong to a newer wire id of the
      // same document; only this item's entry goes.
      const auto it = m_byDocumentId.constFind(item->documentId);
      if (it != m_byDocumentId.cend() && it.value() == item)
        m_byDocumentId.erase(it);
    }

    [[nodiscard]] int size() const { return int(m_byWireId.size()); }
    [[nodiscard]] const QHash<uint32_t, ItemPtr>& itemsByWireId() const { return m_byWireId; }

  private:
    QHash<uint32_t, ItemPtr> m_byWireId;
    QHash<DocumentId, ItemPtr> m_byDocumentId;
  };
} // namespace Tandel
