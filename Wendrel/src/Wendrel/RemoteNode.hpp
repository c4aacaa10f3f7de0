// Wendrel/RemoteNode.hpp - the local root of a subtree that is kept in step
// with the same subtree of a peer process.
//
// It owns the symbol table of its paths and event names, the attribute cache,
// the sync flags and a node watcher over itself. A bundle controller drives it:
// the controller's receivers apply the peer's changes, its change sender
// listens to the attribute changes and events reported here. Events delivered
// to the node locally go to the peer; events from the peer are delivered
// locally and not sent back.
#pragma once

#include <Wendrel/NodeWatcher.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QRegExp>

#include <cstdint>
#include <functional>
#include <memory>

namespace Torvik
{
  class SymbolRegistry;
}

namespace Wendrel
{
  class AttributeCache;
  class SyncFlags;

  class RemoteNode : public Attrix::Node
  {
  public:
    /// An event of the node on its way to the peer.
    struct Event
    {
      uint32_t symbol = 0;
      Torvik::BinaryData payload;
    };

    explicit RemoteNode(Attrix::Node* host = nullptr, const QByteArray& name = {});
    ~RemoteNode() override;

    Torvik::SymbolRegistry& symbolRegistry();
    const AttributeCache& attributeCache() const;
    const SyncFlags& syncFlags() const;

    // Attribute changes, reported by the node's watcher.
    long addAttributeChangeListener(const std::function<void(const NodeWatcher::Event&)>& listener);
    void removeAttributeChangeListener(long id);
    void ignoreOne(const NodeWatcher::Event& event);
    void stopIgnoring(const NodeWatcher::Event& event);
    /// Attributes added since the last call are registered and reported now.
    void processPendingAdditions();

    // Events.
    long addEventListener(const std::function<void(const Event&)>& listener);
    void removeEventLIstener(long id);
    /// Delivers locally when this is the peer's event being handled, else
    /// passes the event to the event listeners (and so to the peer).
    void eventProcess(const QByteArray& name, Torvik::BinaryData& payload) override;
    /// An event from the peer: "initialized" fires the node's own
    /// "initialized"; any other name is delivered locally.
    void handleRemoteEvent(const QByteArray& name, Torvik::BinaryData& payload, long source);

    /// Sends the event to the peer in slices of `sliceSize` bytes: one
    /// "event-slice-begin", then one "event-slice" per slice. An empty
    /// payload goes unsliced; a slice size of 0 or above 2^31 - 1 is refused
    /// (logged, nothing sent).
    void eventProcessSlice(const QByteArray& name, Torvik::BinaryData& payload, size_t sliceSize);
    /// Sliced events of `source` begun and not yet delivered.
    int openSlicedEvents(long source) const;

    // Patterns over relative paths: "*" one or more characters but "/", "**"
    // one or more of any.
    static QRegExp makeRegExp(const QString& pattern);
    /// Runs `listener` at the next update for every matching attribute that
    /// exists, later for each one added or changed.
    void onChangeImpl(const QRegExp& pattern, std::function<void(Attrix::Attribute*)> listener);
    void setSyncFlags(const QRegExp& pattern, uint32_t flag);

    /// Adds the attribute at `path`, creating the plain nodes on the way.
    bool addDeepAttribute(const QByteArray& path, Attrix::Attribute* attribute);
    bool addNode(const QByteArray& path, Attrix::Node* node);

    /// Processes pending additions and runs the armed pattern listeners of
    /// the attributes changed since the last update.
    virtual void update();

  private:
    void handleSliceBegin(long source, Torvik::BinaryData& payload);
    void handleSlice(long source, Torvik::BinaryData& payload);

    class D;
    std::unique_ptr<D> m_d;
  };
}
