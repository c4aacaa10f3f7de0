// Tandel/documents/ServerAttribute.hpp - the base of every attribute of a server node:
// identity, name, type id, host node, document, persistence, the lock one
// client can hold, and the hooks attached to it.
//
// Values are always kept serialized, in the type registry's bundle encoding
// (the bytes that node-sync messages carry and that the stores keep).
#pragma once

#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tandel
{
  class ServerAttributeOperator;
  class ServerAttributeSimple;
  class ServerAttributeVectorContainer;
  class ServerDocument;
  class ServerNode;

  /// The client connection holding a lock; 0 while it is free.
  struct ServerDataLock
  {
    uint32_t clientId = 0;

    [[nodiscard]] bool isLocked() const { return clientId != 0; }
    /// Free or already held by `id`: records `id`, true. Held by another: false.
    bool lockToClient(uint32_t id);
  };

  /// Used on the main thread only; the id counter and the live count are the
  /// only process-wide (atomic) state.
  class ServerAttribute : public std::enable_shared_from_this<ServerAttribute>
  {
  public:
    /// A type id whose top byte is not zero marks an array of the value type
    /// in the low 24 bits.
    static constexpr uint32_t VectorTypeMask = Wendrel::WireTypeId::VectorFlagMask;
    static constexpr uint32_t AssetType = Wendrel::WireTypeId::Asset;
    /// The connection id of writes made by the server itself (-1 taken as an
    /// unsigned 32-bit number, all bits set). Client connections count up
    /// from 1 and 0 marks a free lock, so this id never matches a lock holder:
    /// a value under a client's lock stays the client's.
    static constexpr uint32_t ServerClientId = 0xffffffffu;
    /// Defaults of the size limits below.
    static constexpr uint32_t DefaultMaxValueBytes = 64u * 1024u * 1024u;
    static constexpr uint32_t DefaultMaxVectorElements = 10'000'000u;

    ServerAttribute(ServerDocument* document, const QByteArray& name, uint32_t type);
    virtual ~ServerAttribute();
    ServerAttribute(const ServerAttribute&) = delete;
    ServerAttribute& operator=(const ServerAttribute&) = delete;

    /// Null when the attribute is not of that kind.
    virtual ServerAttributeSimple* asSimpleAttribute();
    virtual ServerAttributeVectorContainer* asVectorContainerAttribute();

    /// Process-wide serial number, shared with the nodes' runtime ids.
    [[nodiscard]] uint64_t id() const { return m_id; }
    /// Null when the document was never set or no longer exists.
    [[nodiscard]] ServerDocument* document() const;
    void setDocument(ServerDocument* document);
    [[nodiscard]] ServerNode* host() const { return m_host; }
    void setHost(ServerNode* host) { m_host = host; }
    [[nodiscard]] const QByteArray& name() const { return m_name; }
    [[nodiscard]] uint32_t type() const { return m_type; }
    [[nodiscard]] bool isVectorType() const { return (m_type & VectorTypeMask) != 0; }
    [[nodiscard]] bool isPersistent() const { return m_persistent; }
    void setPersistent(bool persistent) { m_persistent = persistent; }
    [[nodiscard]] bool valueHasBeenSet() const { return m_valueHasBeenSet; }
    [[nodiscard]] const ServerDataLock& lock() const { return m_lock; }
    /// The connection id holding the lock; 0 when free.
    [[nodiscard]] uint32_t lockHolder() const { return m_lock.clientId; }

    /// Appends the hook, then calls its `addedToAttribute`; throws
    /// std::bad_weak_ptr (after appending) when no shared pointer owns this.
    void addOperator(std::shared_ptr<ServerAttributeOperator> op);
    [[nodiscard]] const std::vector<std::shared_ptr<ServerAttributeOperator>>& operators() const { return m_operators; }

    /// Gives the lock to the client unless another holds it; tells the
    /// document (also when the same client held it already).
    bool lockToClient(uint32_t clientId);
    /// Frees the lock when `clientId` holds it and tells the document; false
    /// without a host or for a client that does not hold it (logged).
    bool unlockFromClient(uint32_t clientId);

    static uint64_t generateId();
    static uint32_t totalAttributeCount();

    /// Process-wide limits of what one attribute holds, whoever writes it
    /// (clients, loaders, imports): a simple value of more bytes, a vector of
    /// more bytes in all or of more elements, is refused (logged, false).
    /// Set from the server's settings at start; any thread may read them.
    [[nodiscard]] static uint32_t maxValueBytes();
    static void setMaxValueBytes(uint32_t bytes);
    [[nodiscard]] static uint32_t maxVectorElements();
    static void setMaxVectorElements(uint32_t count);

  protected:
    void markValueSet() { m_valueHasBeenSet = true; }
    /// True when a client other than `clientId` holds the lock.
    [[nodiscard]] bool lockedByOther(uint32_t clientId) const
    {
      return m_lock.clientId != 0 && m_lock.clientId != clientId;
    }

  private:
    uint64_t m_id;
    ServerDocument* m_document = nullptr;
    // Set when the document is owned by a shared pointer, so that a node or
    // attribute outliving its document sees null instead of a dangling pointer.
    std::weak_ptr<ServerDocument> m_documentLife;
    bool m_documentShared = false;
    ServerNode* m_host = nullptr;
    QByteArray m_name;
    ServerDataLock m_lock;
    bool m_valueHasBeenSet = false;
    bool m_persistent = true;
    uint32_t m_type;
    std::vector<std::shared_ptr<ServerAttributeOperator>> m_operators;
  };
} // namespace Tandel
