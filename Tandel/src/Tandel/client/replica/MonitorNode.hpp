// Tandel/client/replica/MonitorNode.hpp - ties one element of a client replica to the
// node-sync stream.
//
// A node monitor gives its element a guid, lists it in the replica's object
// map, introduces it and its subtree to the server when asked, and turns the
// element's deletion and host changes into sync messages and document-monitor
// events. It monitors the element's child attributes and child elements too,
// so one monitor at the top covers a whole subtree.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <optional>

namespace Attrix
{
  class Attribute;
}

namespace Tandel
{
  class DocumentConnectionInternal;
  class Element;

  class NodeMonitor : public std::enable_shared_from_this<NodeMonitor>
  {
  public:
    NodeMonitor(DocumentConnectionInternal* replica, const QByteArray& guid, const QByteArray& name);
    virtual ~NodeMonitor();
    NodeMonitor(const NodeMonitor&) = delete;
    NodeMonitor& operator=(const NodeMonitor&) = delete;

    /// Starts monitoring `element` (once). With `introduce` the element and
    /// its subtree are introduced to the server. `hostId` overrides the host
    /// the element has now.
    void monitor(Element* element, bool introduce = false, std::optional<int64_t> hostId = std::nullopt);
    /// Introduces the element and its subtree to the server again.
    void introduce();
    /// Deletes the element on the server's word, without echoing the delete.
    void deleteFromServer(int deletedMark);

    [[nodiscard]] Element* node() const { return m_node; }
    [[nodiscard]] const QByteArray& guid() const { return m_guid; }
    [[nodiscard]] const QByteArray& typeId() const { return m_typeId; }
    [[nodiscard]] const QByteArray& name() const { return m_name; }
    [[nodiscard]] int64_t hostId() const { return m_hostId; }
    [[nodiscard]] int64_t nodeId() const { return m_nodeId; }
    [[nodiscard]] int deletedMark() const { return m_deletedMark; }
    /// Set while a change the server ordered is applied to the element; host
    /// changes and deletes are then not reported back.
    [[nodiscard]] bool echoGuard() const { return m_echoGuard; }
    void setEchoGuard(bool on) { m_echoGuard = on; }

    [[nodiscard]] static uint32_t totalNodeMonitorCount();

  private:
    void monitorAttribute(Attrix::Attribute* attribute, bool introduce);
    void monitorChild(Element* child, bool introduce);
    void hostChanged();
    void nodeDeleted();
    void keepAliveUntilLater();

    DocumentConnectionInternal* m_replica;
    Element* m_node = nullptr;
    QByteArray m_guid;
    QByteArray m_typeId;
    QByteArray m_name;
    int64_t m_hostId = 0;
    int64_t m_nodeId = 0;
    /// The delete listener; the host-change listener has this id plus 1.
    int m_listenerId = -1;
    bool m_echoGuard = false;
    int m_deletedMark = 0;
  };

  using NodeMonitorPtr = std::shared_ptr<NodeMonitor>;
} // namespace Tandel
