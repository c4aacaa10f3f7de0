// Wendrel/Handshake.hpp - the handshake bundle (message type 0): this side's
// identity, the numbers under which it sends each message type, and answers
// to the peer's "load-module" entries.
//
// Entry: u32 length of the rest, command text, then by command: "info" a
// string map; "load-module" u32 number, type id text, parameter map; "ok" and
// "error" the command answered, the type id and {"description": text}.
#pragma once

#include <Wendrel/BundleDispatcher.hpp>

namespace Wendrel
{
  class BundleReaderCore;
  class BundleWriterCore;

  /// The message type ids of the protocol.
  namespace MessageTypes
  {
    inline constexpr const char* HANDSHAKE = "Vornell.Wendrel.Handshake";
    inline constexpr const char* SYMBOL_REGISTRY = "Vornell.Wendrel.SymbolRegistry";
    inline constexpr const char* ATTRIBUTE_NEW = "Vornell.Wendrel.AttributeNew";
    inline constexpr const char* ATTRIBUTE_UPDATE = "Vornell.Wendrel.AttributeUpdate";
    inline constexpr const char* ATTRIBUTE_REMOVE = "Vornell.Wendrel.AttributeRemove";
    inline constexpr const char* ONE_WAY_EVENT = "Vornell.Wendrel.OneWayEvent";
  }

  /// A u32 count, then key and value texts in ascending key order.
  void writeStringMap(BundleWriterCore& writer, const StringMap& map);
  /// Reads a string map (a repeated key keeps its last value). The count is
  /// bounded by the bytes left, so a hostile count allocates nothing.
  StringMap readStringMap(BundleReaderCore& reader);
  /// A text field decoded as UTF-8 up to its first zero byte.
  QString readText(BundleReaderCore& reader);

  class HandshakeSender : public BundleSender
  {
  public:
    /// Starts the pending bundle with the "info" entry.
    HandshakeSender();
    ~HandshakeSender() override;
    uint32_t writeLoadModule(const QByteArray& typeId);
    void writeOk(const QString& command, const QString& module, const QString& description);
    void writeError(const QString& command, const QString& module, const QString& description);
    void writeUpdates(BundleOutput& output) override;

  private:
    void writeEntry(const QString& command, const std::function<void(BundleWriterCore&)>& body);
    Bundle m_buffer;
    uint32_t m_nextModuleNumber = 1;
  };

  class HandshakeReceiver : public BundleReceiver
  {
  public:
    explicit HandshakeReceiver(BundleDispatcher& dispatcher);
    void handleBundle(BundleReader& reader) override;

  private:
    BundleDispatcher& m_dispatcher;
  };
}
