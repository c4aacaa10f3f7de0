// Attrix/NodePrivate.hpp - the private state of Attrix::Node, shared by the
// node's tree code (Node.cpp) and its event code (NodeEvents.cpp).
//
// Not part of the library's interface.
#pragma once

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>

#include <atomic>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

namespace Attrix
{
  /// One outgoing link. Links are immutable once made and shared, so that a
  /// send copies the list cheaply.
  struct Node::EventLink
  {
    /// Receiving node of a node-to-node link; for a callback link its owner.
    Node* target = nullptr;
    EventFunc func;
    EventFuncBd funcBd;
    Torvik::BinaryData defaultData;
    QByteArray from;
    QByteArray to;
    ListenerType type = DIRECT;
    int32_t id = 0;
  };

  /// Children by name, kept beside the child list once a node has more than
  /// a handful of children. A name held by one child maps to it; a name held
  /// by several only records how many, and a look-up of it walks the list, so
  /// that the first pair in list order still wins as it does without the index.
  struct NodeChildIndex
  {
    struct Entry
    {
      /// The child, when `count` is one.
      Attribute* child = nullptr;
      int count = 0;
    };
    QHash<QByteArray, Entry> byName;
  };

  struct Node::D
  {
    explicit D(int64_t id) : idAttribute(nullptr, QByteArrayLiteral("id"), id) {}

    /// Guards `links` and `sources`.
    mutable Torvik::Mutex mutex{false};
    std::vector<EventLinkPtr> links;
    /// How many links each other node holds towards this node.
    std::map<Node*, int> sources;
    bool eventPassingEnabled = true;
    /// Last issued link id.
    std::atomic<int32_t> nextLinkId{0};
    QSet<QByteArray> outNames;
    QSet<QByteArray> inNames;
    QMap<QByteArray, QByteArray> deprecatedNames;
    /// Attributes on which this node owns listener registrations.
    std::unordered_set<Attribute*> listened;
    /// The non-owning self handle; empty until `sharedPtr` is first called.
    std::atomic<std::shared_ptr<Node>> self;
    AttributeT<int64_t> idAttribute;
    /// Null while the node has few children (see `indexThreshold` in
    /// Node.cpp); kept in step with the child list by the helpers below, which
    /// are the only code that changes that list pair by pair.
    std::unique_ptr<NodeChildIndex> childIndex;

    /// Appends a pair to the child list and to the name index.
    static void appendChild(Node& node, const QByteArray& name, Attribute* child);
    /// Removes the pair at `it` from the list and the index.
    static void removeChild(Node& node, AttributeList::iterator it);
    /// The first child named `name` (no path); the index answers when it can.
    static Attribute* childByName(const Node& node, const QByteArray& name);
    /// Builds the index anew from the child list, or drops it when the list
    /// is short; for changes that replace the whole list.
    static void rebuildIndex(Node& node);
  };
}
