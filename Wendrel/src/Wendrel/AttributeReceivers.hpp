// Wendrel/AttributeReceivers.hpp - the receivers that apply the peer's
// SymbolRegistry, AttributeNew, AttributeUpdate, AttributeRemove and
// OneWayEvent bundles to the local tree.
//
// Each runs on its controller's task, one bundle at a time. Every field read
// is bounded by the bundle; a truncated bundle throws out_of_range and the
// controller drops its rest. Paths from the peer are resolved below the remote
// node only: empty segments and ".." are refused.
#pragma once

#include <Wendrel/BundleDispatcher.hpp>

#include <functional>

namespace Torvik
{
  class BinaryData;
  class SymbolRegistry;
}

namespace Attrix
{
  class Attribute;
}

namespace Wendrel
{
  class BundleReaderCore;
  using Deserializer = std::function<void(BundleReaderCore&)>;
  class AttributeStorage;
  class NodeChangeSender;
  class RemoteNode;
  class TypeRegistry;
  struct WendrelSessionAttribute;

  class SymbolRegistryReceiver : public BundleReceiver
  {
  public:
    explicit SymbolRegistryReceiver(Torvik::SymbolRegistry& receiveSymbols);
    void handleBundle(BundleReader& reader) override;

  private:
    Torvik::SymbolRegistry& m_symbols;
  };

  class NewAttributeReceiver : public BundleReceiver
  {
  public:
    NewAttributeReceiver(RemoteNode& node, AttributeStorage& storage, Torvik::SymbolRegistry& receiveSymbols,
                         TypeRegistry& types, NodeChangeSender& sender);
    void handleBundle(BundleReader& reader) override;
    void setCreateMissingAttributes(bool create) { m_createMissingAttributes = create; }
    bool createMissingAttributes() const { return m_createMissingAttributes; }
    void setMaster(bool master) { m_master = master; }

  private:
    Deserializer createDeserializer(WendrelSessionAttribute& record, Attrix::Attribute* attribute);

    bool m_createMissingAttributes = false;
    RemoteNode& m_node;
    AttributeStorage& m_storage;
    Torvik::SymbolRegistry& m_symbols;
    TypeRegistry& m_types;
    NodeChangeSender& m_sender;
    bool m_master = false;
  };

  class AttributeUpdateReceiver : public BundleReceiver
  {
  public:
    AttributeUpdateReceiver(AttributeStorage& storage, NodeChangeSender& sender);
    void handleBundle(BundleReader& reader) override;
    void setMaster(bool master) { m_master = master; }

  private:
    AttributeStorage& m_storage;
    NodeChangeSender& m_sender;
    bool m_master = false;
  };

  class AttributeRemoveReceiver : public BundleReceiver
  {
  public:
    AttributeRemoveReceiver(RemoteNode& node, AttributeStorage& storage, NodeChangeSender& sender);
    void handleBundle(BundleReader& reader) override;

  private:
    RemoteNode& m_node;
    AttributeStorage& m_storage;
    NodeChangeSender& m_sender;
  };

  class OneWayEventReceiver : public BundleReceiver
  {
  public:
    using EventCallback = std::function<void(const QByteArray& name, Torvik::BinaryData& payload)>;
    explicit OneWayEventReceiver(Torvik::SymbolRegistry& receiveSymbols);
    void handleBundle(BundleReader& reader) override;
    void setEventCallback(EventCallback callback) { m_callback = std::move(callback); }

  private:
    Torvik::SymbolRegistry& m_symbols;
    EventCallback m_callback;
  };
}
