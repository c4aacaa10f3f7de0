// Attrix/Node.hpp - an attribute that holds named child attributes, has a
// 64-bit identity and exchanges named events with other nodes.
//
// Nodes nest into trees whose leaves are typed attributes. A node deletes the
// children still attached when it is destroyed. The child list, renames and
// moves belong to the thread that owns the tree and take no lock; the node's
// mutex guards only its event links and event sources, which may be used from
// any thread.
#pragma once

#include <Attrix/ArrayMap.hpp>
#include <Attrix/Attribute.hpp>
#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/qcontainerfwd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QString;

namespace Torvik
{
  class SymbolRegistry;
}

namespace Attrix
{
  /// One process-wide symbol registry that the library offers its users; the
  /// node code does not consult it.
  extern Torvik::SymbolRegistry g_symbolRegistry;

  class Node : public Attribute
  {
  public:
    /// How an event link delivers. Any other value delivers at once.
    enum ListenerType
    {
      /// At once, on the sending thread, inside `eventSend`.
      DIRECT = 1,
      /// Queued; run by the next `processQueue`.
      AFTER_UPDATE = 2,
      /// Queued like AFTER_UPDATE, but a link is queued at most once per pass.
      AFTER_UPDATE_ONCE = 4,
    };

    using AttributeList = ArrayMap<QByteArray, Attribute*>;
    using EventFunc = std::function<void()>;
    using EventFuncBd = std::function<void(Torvik::BinaryData&)>;

    /// Unnamed, no host; a fresh id from `generateId` on the default layer.
    Node();
    /// Adds itself to `host` (when not null) under `name` before its own
    /// members exist, so the host's hooks see a node under construction.
    Node(Node* host, const QByteArray& name);
    Node(Node&& other);
    Node& operator=(Node&& other);
    /// Removes the "id" child, cuts all event links and listener registrations,
    /// deletes the children still attached, then leaves the host.
    ~Node() override;

    // Attribute
    ArchiveElement serialize(Archive& archive) const override;
    bool deserialize(const ArchiveElement& element) override;
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    QByteArray type() const override;
    bool isChanged() const override;
    /// A child by name, or by path: "a/b/c" walks down, ".." is the host.
    Attribute* attribute(const QByteArray& name) const override;
    void setAsDefaults() override;

    /// Called for a child element that matches no attribute; false here.
    virtual bool readElement(const ArchiveElement& element);

    // Children
    /// Appends the attribute under `name`, taking it from its former host
    /// first; always true.
    bool addAttribute(const QByteArray& name, Attribute* attribute);
    bool addAttribute(Attribute* attribute);
    /// The last child takes the removed child's place. The attribute's
    /// host-change listeners run only when `notify` is set.
    void removeAttribute(Attribute* attribute, bool notify = false);
    const AttributeList& attributes() const { return attributes_; }

    Event<Attribute*>& onAttributeAdded() { return attributeAdded_; }
    Event<Attribute*>& onAttributeRemoved() { return attributeRemoved_; }

    // Whole tree
    void clearValues(Layer layer);
    /// Depth-first search, the start node included; safe against a node
    /// reached twice.
    Node* findDescendantNode(const QByteArray& name);
    /// Whether `node` is in the host chain above this node.
    bool hasAncestor(const Node& node) const;
    /// Moves the children (except "id"), event links and event declarations of
    /// `other` into this node.
    void merge(Node&& other);
    /// Writes the tree through the debug log.
    void debugDump();

    // Identity
    int64_t id() const;
    /// Stores the id on the user layer.
    void setId(int64_t id);
    /// Process-wide ids, seeded from the clock on first use; any thread.
    static int64_t generateId();

    // Lifetime
    /// A shared handle whose deleter does nothing, for weak references; empty
    /// once the node is being destroyed. Any thread.
    std::shared_ptr<Node> sharedPtr();
    bool isBeingDestroyed() const { return beingDestroyed_.load(std::memory_order_acquire); }

    // Archives
    bool saveToFileXML(const QString& path, unsigned options = 4) const;
    bool saveToMemoryXML(QByteArray& out, unsigned options = 4) const;
    bool loadFromFileXML(const QString& path);
    bool loadFromMemoryXML(const QByteArray& bytes);
    /// Copies the user-layer values of `from` into `to`, keeping `to`'s id.
    static bool copyValues(const Node& from, Node& to);

    // Event declarations
    void eventAddOut(const QByteArray& name);
    void eventAddIn(const QByteArray& name);
    void eventRemoveOut(const QByteArray& name);
    void eventRemoveIn(const QByteArray& name);
    const QSet<QByteArray>& eventOutNames() const;
    const QSet<QByteArray>& eventInNames() const;
    bool acceptsEvent(const QByteArray& name) const;
    /// Records that the out event `oldName` is now called `newName`.
    void eventAddDeprecated(const QByteArray& oldName, const QByteArray& newName);

    // Event links; each returns the new link id, or -1 while this node is
    // being destroyed. Any thread.
    /// Node-to-node link from out event `from` to in event `to` of `target`.
    /// A duplicate (same target, from and to) returns a fresh id but adds nothing.
    int eventAddListener(const QByteArray& from, const QByteArray& to, Node* target, ListenerType type = DIRECT,
                         const Torvik::BinaryData* defaultData = nullptr);
    /// Callback link; the link is removed when `owner` (may be null) dies.
    int eventAddListener(const QByteArray& from, Node* owner, EventFunc func, ListenerType type = DIRECT);
    int eventAddListener(const QByteArray& from, EventFunc func, ListenerType type = DIRECT);
    int eventAddListenerBd(const QByteArray& from, Node* owner, EventFuncBd func, ListenerType type = DIRECT);
    int eventAddListenerBd(const QByteArray& from, EventFuncBd func, ListenerType type = DIRECT);
    /// False when no link has this id.
    bool eventRemoveListener(int linkId);
    /// Removes every link matching all three filters; a null name matches
    /// every name, a null target every link. Returns how many.
    int eventRemoveListener(const QByteArray& from, const QByteArray& to, Node* target);
    int eventRemoveListener(Node* target);
    unsigned eventListenerCount() const;
    unsigned eventSourceCount() const;

    // Sending
    /// Delivers to every link of the event, at once or through the queue.
    void eventSend(const QByteArray& name, Torvik::BinaryData& data);
    void eventSend(const QByteArray& name);
    /// While false, `eventSend` of this node does nothing.
    void eventPassingEnable(bool enable);

    // The process-wide after-update queue; any thread may queue.
    static void invokeAfterUpdate(std::function<void()> func);
    /// Runs the after-update executor, then one pass of the queue, on the
    /// calling thread. Returns how many queued items the pass took. Must not
    /// be called from inside an item.
    static int processQueue();
    /// Discards everything queued, and everything queued until re-enabled.
    static void disableQueue();
    static void reEnableQueue();

  protected:
    /// Hooks called after a child was added or removed.
    virtual void attributeAdded(Attribute* attribute);
    virtual void attributeRemoved(Attribute* attribute);

    /// Marks the node as dying (once): drops the self handle and cuts every
    /// event link towards it and every listener registration it owns.
    void setBeingDestroyed();
    /// Inside a node-link delivery, the node that sent the event; else null.
    Node* sender() const { return sender_; }

  private:
    friend class Attribute;
    struct D;
    struct EventLink;
    struct Queue;
    using EventLinkPtr = std::shared_ptr<const EventLink>;

    /// Called by `Attribute::setName` before the child takes its new name.
    void attributeRenamed(Attribute* child, const QByteArray& oldName, const QByteArray& newName);
    QByteArray validateEvent(const QByteArray& name) const;
    void eventAddSource(Node* source);
    void eventRemoveSource(Node* source);
    int addCallbackLink(const QByteArray& from, Node* owner, EventFunc func, EventFuncBd funcBd, ListenerType type);
    void internalRemoveListeners();
    /// Gives up every link, source and listener registration, as a dying
    /// node does, but stays usable.
    void releaseEventState();
    /// Appends the outgoing links of `other` to this node's; their targets
    /// count this node instead of `other` as their source. Links of `other` to
    /// itself or to this node become links of this node to itself.
    void takeOutgoingLinks(Node& other);
    /// Takes the event state of `other` and re-points every record that named it.
    void takeEventState(Node& other);
    /// Points this node's links that target `from` at `to` instead.
    void retargetLinks(Node* from, Node* to);
    void cleanQueueOf(Node* node);
    void removeChildPair(AttributeList::iterator it);
    Node* findDescendantNode(const QByteArray& name, QSet<int64_t>& visited);
    void addListenedAttribute(Attribute* attribute);
    void removeListenedAttribute(Attribute* attribute);

    Event<Attribute*> attributeAdded_;
    Event<Attribute*> attributeRemoved_;
    Node* sender_ = nullptr;
    AttributeList attributes_;
    std::atomic<bool> beingDestroyed_{false};
    /// Event links, sources, declarations, listened attributes and the "id"
    /// attribute.
    std::unique_ptr<D> d;
  };
}
