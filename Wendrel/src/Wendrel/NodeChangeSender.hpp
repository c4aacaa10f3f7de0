// Wendrel/NodeChangeSender.hpp - turns the local attribute changes and events
// of a remote node into SymbolRegistry, AttributeNew, AttributeRemove,
// AttributeUpdate and OneWayEvent bundles.
//
// Changes are queued as the node reports them (any thread) and reduced per
// output pass by the compressor: per attribute at most one change (or one
// removal then one addition), nothing for an attribute created and removed in
// the same pass, and no update right behind its announcement. Changes the
// receivers apply from the peer are bracketed with ignoreOne/stopIgnoring and
// so never sent back.
#pragma once

#include <Wendrel/BundleDispatcher.hpp>
#include <Wendrel/NodeWatcher.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Wendrel
{
  class AttributeStorage;
  class BundleWriterCore;
  class RemoteNode;
  class TypeRegistry;
  struct WendrelSessionAttribute;

  struct ChangeData
  {
    uint32_t type = 0;
    uint32_t symbol = 0;
    uint8_t changedAfterAdd = 0;
    bool operator==(const ChangeData&) const = default;
  };

  class AttributeChangeCompressor
  {
  public:
    void compress(const std::vector<NodeWatcher::Event>& events, std::vector<ChangeData>& out);

  private:
    std::vector<ChangeData> m_scratch;
  };

  class NodeChangeSender : public BundleSender
  {
  public:
    NodeChangeSender(RemoteNode& node, AttributeStorage& storage, TypeRegistry& types);
    ~NodeChangeSender() override;

    void initialize(BundleDispatcher& dispatcher) override;
    void writeUpdates(BundleOutput& output) override;

    void onAttributeChange(const NodeWatcher::Event& event);
    /// Swallows the next local report of this (type, symbol).
    void ignoreOne(const NodeWatcher::Event& event);
    /// True when the entry was still there.
    bool stopIgnoring(const NodeWatcher::Event& event);
    uint32_t messageType(NodeWatcher::EventType type) const;
    /// Queues every attribute of the node as added.
    void sendInitialValues();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };

  /// Brackets a change that a receiver applies from the peer.
  class IgnoreScope
  {
  public:
    IgnoreScope(NodeChangeSender& sender, NodeWatcher::EventType type, uint32_t symbol)
      : m_sender(sender), m_event{type, symbol}
    {
      m_sender.ignoreOne(m_event);
    }
    ~IgnoreScope() { m_sender.stopIgnoring(m_event); }
    IgnoreScope(const IgnoreScope&) = delete;
    IgnoreScope& operator=(const IgnoreScope&) = delete;

  private:
    NodeChangeSender& m_sender;
    NodeWatcher::Event m_event;
  };
}
