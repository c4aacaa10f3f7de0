// Attrix/NodePrivate.hpp - the private state of Attrix::Node, shared by the
// node's tree code (Node.cpp) and its event code (NodeEvents.cpp).
//
// Not part of the library's interface.
#pragma once

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <Torvik/BinaryData.hpp>
#include <Torvik/Mutex.hpp>

#include <QtCore/QByteArray>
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
  };
}
