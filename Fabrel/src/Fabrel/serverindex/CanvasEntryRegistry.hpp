// Fabrel/serverindex/CanvasEntryRegistry.hpp - the process-wide registry of the canvas
// entries of every client connection's server-index replica, keyed by
// connection id and canvas id, with events for entries that are registered,
// unregistered or change their link permission.
#pragma once

#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace Fabrel
{
  class CanvasDocument;

  /// At most one registry exists at a time: every registered entry holds
  /// it, and a new one is made on the next request after the last holder
  /// let go. The map is used from the document thread only; the events
  /// guard their own listener lists.
  class CanvasDocumentDb
  {
  public:
    ~CanvasDocumentDb();
    CanvasDocumentDb(const CanvasDocumentDb&) = delete;
    CanvasDocumentDb& operator=(const CanvasDocumentDb&) = delete;

    /// The current registry, made (under the singleton lock) when there is
    /// none.
    static std::shared_ptr<CanvasDocumentDb> instance();
    static std::weak_ptr<CanvasDocumentDb> weakInstance();

    /// Registers (or replaces) the entry under the connection id and its
    /// canvas id, then raises `entryAdded`.
    void add(uint32_t connectionId, CanvasDocument* entry);
    /// Removes the entry's key, when held, then raises `entryRemoved`.
    void remove(uint32_t connectionId, CanvasDocument* entry);
    /// The entry under exactly that key; null when none.
    [[nodiscard]] CanvasDocument* find(uint32_t connectionId, const QByteArray& canvasId) const;
    /// The link permission of the canvas's entry of the lowest connection
    /// id; none when no entry holds the canvas.
    [[nodiscard]] Tandel::Permission linkPermission(const QByteArray& canvasId) const;

    Attrix::Event<uint32_t, CanvasDocument*> entryAdded;
    Attrix::Event<uint32_t, CanvasDocument*> entryRemoved;
    Attrix::Event<CanvasDocument*, Tandel::Permission> linkPermissionChanged;

  private:
    friend class CanvasDocument;
    CanvasDocumentDb();
    /// Removes exactly this key when it holds this entry.
    void removeKey(uint32_t connectionId, const QByteArray& canvasId, CanvasDocument* entry);

    std::map<std::pair<uint32_t, QByteArray>, CanvasDocument*> m_entries;
  };
} // namespace Fabrel
