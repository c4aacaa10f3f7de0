// Wendrel/AttributeStorage.hpp - the session records of one attribute-sync
// connection: one per synchronised path, found by path, by this side's
// (write) symbol and by the peer's (read) symbol.
#pragma once

#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <mutex>
#include <shared_mutex>

#include <cstdint>
#include <map>

namespace Wendrel
{
  class RemoteNode;

  /// One synchronised path. Records live as long as their storage; removals
  /// only mark them.
  struct WendrelSessionAttribute
  {
    /// Reads one value into the local attribute, or skips it.
    Deserializer deserializer;
    /// Writes the local attribute's value; empty when it cannot be written.
    Serializer serializer;
    uint32_t readSymbol = 0;
    uint32_t readType = 0;
    uint32_t readSize = 0;
    uint32_t lastReceivedBundle = 0;
    uint32_t writeSymbol = 0;
    uint32_t writeType = 0;
    uint32_t writeSize = 0;
    uint32_t lastSentBundle = 0;
    /// The attribute existed here before the peer announced it.
    bool isLocal = true;
    /// The peer removed it.
    bool removed = false;
    /// Removed here; the next announcement carries the value and a new
    /// deserializer is made.
    bool pendingReAdd = false;
  };

  /// A deserializer that consumes one value without storing it: `size` bytes
  /// padded to 4, or a 32-bit length and that many bytes when `size` is 0.
  Deserializer skipDeserializer(uint32_t size);

  class AttributeStorage
  {
  public:
    explicit AttributeStorage(RemoteNode& node);
    ~AttributeStorage();
    AttributeStorage(const AttributeStorage&) = delete;
    AttributeStorage& operator=(const AttributeStorage&) = delete;

    WendrelSessionAttribute* findByName(const QByteArray& path) const;
    WendrelSessionAttribute* findByReadSymbol(uint32_t symbol) const;
    WendrelSessionAttribute* findByWriteSymbol(uint32_t symbol) const;
    /// The record of a path that has none yet, under its write symbol.
    WendrelSessionAttribute* create(const QByteArray& path);
    void indexByReadSymbol(uint32_t symbol, WendrelSessionAttribute* record);

    /// The dump text: one line per path (not under "schema/") with its class
    /// and value, and indented lines for its "schema/<path>/<key>" entries.
    QByteArray debugDumpText() const;
    /// Prints `debugDumpText` to standard output.
    void debugDump() const;

  private:
    mutable std::shared_mutex m_lock;
    QHash<uint32_t, WendrelSessionAttribute*> m_byReadSymbol;
    QHash<uint32_t, WendrelSessionAttribute*> m_byWriteSymbol;
    std::map<QByteArray, WendrelSessionAttribute*> m_byName;
    RemoteNode& m_node;
  };
}
