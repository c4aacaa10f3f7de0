// Tandel/client/replica/MonitorAttribute.hpp - ties one attribute of a client replica to
// the node-sync stream.
//
// A simple monitor serializes local changes of a one-value attribute and
// sends them, applies values the server sends, and takes part in attribute
// locking. A vector container monitor does the same for a vector attribute,
// element by element, through a typed link (MonitorVectorLink.hpp).
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

namespace Attrix
{
  class Attribute;
}

namespace Wendrel
{
  class BundleReaderCore;
  class BundleWriterCore;
} // namespace Wendrel

namespace Tandel
{
  class AttributeGroup;
  class AttributeMonitorSimple;
  class AttributeMonitorVectorContainer;
  class DocumentConnectionInternal;
  class NodeMonitor;

  class AttributeMonitor : public std::enable_shared_from_this<AttributeMonitor>
  {
  public:
    /// Lock states: nobody, this client, requested by this client, another
    /// client.
    enum LockState
    {
      Unlocked = 0,
      LockedByMe = 1,
      LockRequested = 2,
      LockedByOther = 3,
    };

    explicit AttributeMonitor(DocumentConnectionInternal* replica);
    virtual ~AttributeMonitor();
    AttributeMonitor(const AttributeMonitor&) = delete;
    AttributeMonitor& operator=(const AttributeMonitor&) = delete;

    virtual AttributeMonitorSimple* asSimple() { return nullptr; }
    virtual AttributeMonitorVectorContainer* asVectorContainer() { return nullptr; }
    /// Announces the attribute with its current local value to the server.
    virtual void introduce() = 0;

    /// Takes the lock (the first call sends the lock message) or renews it.
    void lock(const Torvik::TimeStamp& now);
    void unlock();
    [[nodiscard]] bool isLockExpired(const Torvik::TimeStamp& now) const;
    void setLockState(int state);
    [[nodiscard]] int lockState() const { return m_lockState; }

    [[nodiscard]] Attrix::Attribute* attribute() const { return m_attribute; }
    [[nodiscard]] QByteArray attributeName() const;
    [[nodiscard]] int64_t nodeId() const { return m_nodeId; }
    [[nodiscard]] uint32_t typeId() const { return m_typeId; }
    [[nodiscard]] DocumentConnectionInternal* replica() const { return m_replica; }

    [[nodiscard]] static uint32_t totalAttributeMonitorCount();

  protected:
    /// Forgets the attribute, leaves the object map and stays alive until a
    /// later turn (the attribute's delete listener runs inside its owner).
    void attributeDeleted();

    DocumentConnectionInternal* m_replica;
    Attrix::Attribute* m_attribute = nullptr;
    Torvik::TimeStamp m_lockTime;
    int64_t m_nodeId = 0;
    std::shared_ptr<AttributeGroup> m_lockGroup;
    std::weak_ptr<NodeMonitor> m_nodeMonitor;
    uint32_t m_typeId = 0;
    int m_lockState = Unlocked;
  };

  /// Monitors an attribute with one value: the value travels as the bytes of
  /// the type registry's codec of its class.
  class AttributeMonitorSimple : public AttributeMonitor
  {
  public:
    explicit AttributeMonitorSimple(DocumentConnectionInternal* replica);
    ~AttributeMonitorSimple() override;

    AttributeMonitorSimple* asSimple() override { return this; }
    void introduce() override;
    /// The change listener: sends a local change, or undoes it while another
    /// client holds the lock.
    virtual void attributeChanged();

    /// Starts monitoring `attribute` of the node that `nodeMonitor` watches.
    void monitor(const std::shared_ptr<NodeMonitor>& nodeMonitor, Attrix::Attribute* attribute, bool introduce);
    /// Applies a value from the server unless it equals the last one.
    void receiveValue(const QByteArray& bytes);
    /// Locks every attribute of the lock group (or this one alone).
    void lockToMeAllInGroup();

    [[nodiscard]] const QByteArray& lastValue() const { return m_lastValue; }
    /// False when the attribute's type has no codec: it is not synchronised.
    [[nodiscard]] bool isSynchronised() const { return bool(m_serializer) && bool(m_deserializer); }
    [[nodiscard]] std::shared_ptr<NodeMonitor> nodeMonitor() const { return m_nodeMonitor.lock(); }

  private:
    QByteArray serialize() const;
    void deserialize(const QByteArray& bytes);
    void raiseNodeChanged();
    void deleted();

    std::function<void(Wendrel::BundleWriterCore&)> m_serializer;
    std::function<void(Wendrel::BundleReaderCore&)> m_deserializer;
    bool m_reverting = false;
    bool m_applying = false;
    bool m_transmit = true;
    QByteArray m_lastValue;
    /// The delete listener; the change listener has this id plus 1.
    int m_listenerId = -1;
  };

  class ClientAttributeVectorLinkBase;

  /// Monitors a vector attribute of one of the six element types the sync
  /// stream carries element by element (ints, 64-bit ints, floats, points,
  /// stroke nodes, colours).
  class AttributeMonitorVectorContainer : public AttributeMonitor
  {
  public:
    explicit AttributeMonitorVectorContainer(DocumentConnectionInternal* replica);
    ~AttributeMonitorVectorContainer() override;

    AttributeMonitorVectorContainer* asVectorContainer() override { return this; }
    void introduce() override;
    virtual void monitor(Attrix::Attribute* attribute, bool introduce);

    /// True for the vector classes with a link.
    [[nodiscard]] static bool isSupported(const Attrix::Attribute* attribute);

    void receiveVectorChange(const QByteArray& bytes, uint32_t count);
    void receiveElementInsert(int index, const QByteArray& bytes);
    void receiveElementChange(int index, const QByteArray& bytes);
    void receiveElementErase(int index);
    /// Every element's bytes; returns the count (0 without a link).
    uint32_t serializeAll(QByteArray& bytes) const;
    /// Set once the server has sent the whole content.
    [[nodiscard]] bool wholeContentReceived() const { return m_wholeContentReceived; }

  private:
    void deleted();

    bool m_wholeContentReceived = false;
    std::shared_ptr<ClientAttributeVectorLinkBase> m_link;
    int m_listenerId = -1;
  };

  using AttributeMonitorPtr = std::shared_ptr<AttributeMonitor>;
} // namespace Tandel
