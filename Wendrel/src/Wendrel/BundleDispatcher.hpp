// Wendrel/BundleDispatcher.hpp - one end of an attribute-sync connection:
// receivers bound to the peer's message type numbers, senders that write this
// end's bundles, and the numbering of both.
//
// Each end numbers the message types it sends (0 is always the handshake) and
// announces each number in its handshake bundle ("load-module"); the receiving
// end binds its receiver of that type id to the number. The dispatcher does
// not lock: its controller calls it from one task at a time.
#pragma once

#include <Wendrel/Bundle.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Wendrel
{
  class BundleDispatcher;
  class BundleReader;
  class HandshakeReceiver;
  class HandshakeSender;

  using StringMap = QMap<QString, QString>;

  class BundleReceiver
  {
  public:
    explicit BundleReceiver(QByteArray id) : typeId(std::move(id)) {}
    virtual ~BundleReceiver() = default;
    /// Applies one bundle; the reader stands behind the header.
    virtual void handleBundle(BundleReader& reader) = 0;
    /// Called when the receiver is bound (or bound again) to a number.
    virtual void loadModule(const StringMap&) {}

    const QByteArray typeId;
  };

  /// The bundles of one output pass and the numbering they get.
  class BundleOutput
  {
  public:
    BundleOutput(std::vector<Bundle>& bundles, uint32_t& nextBundleNumber, uint32_t lastPeerBundle)
      : m_bundles(bundles), m_nextBundleNumber(nextBundleNumber), m_lastPeerBundle(lastPeerBundle)
    {
    }
    uint32_t nextBundleNumber() const { return m_nextBundleNumber; }
    uint32_t lastPeerBundle() const { return m_lastPeerBundle; }
    /// Appends a finished bundle and advances the number.
    void add(const Bundle& bundle)
    {
      m_bundles.push_back(bundle);
      ++m_nextBundleNumber;
    }
    /// Fills the header of `bundle` (payload length, type, the next bundle
    /// number, the last peer bundle) and adds it.
    void finish(Bundle& bundle, uint32_t messageType);
    /// Writes a header with payload length 0 into a 16-byte bundle, so that
    /// records can read the number of the bundle that will carry them.
    void startHeader(Bundle& bundle, uint32_t messageType) const;

  private:
    std::vector<Bundle>& m_bundles;
    uint32_t& m_nextBundleNumber;
    uint32_t m_lastPeerBundle;
  };

  class BundleSender
  {
  public:
    virtual ~BundleSender() = default;
    virtual void beforeOutput() {}
    virtual void writeUpdates(BundleOutput& output) = 0;
    virtual void initialize(BundleDispatcher&) {}

    /// This end's number of "Vornell.Wendrel.SymbolRegistry".
    uint32_t symbolRegistryType = 0;
  };

  class BundleDispatcher
  {
  public:
    BundleDispatcher();
    ~BundleDispatcher();
    BundleDispatcher(const BundleDispatcher&) = delete;
    BundleDispatcher& operator=(const BundleDispatcher&) = delete;

    void addReceiver(std::shared_ptr<BundleReceiver> receiver);
    void addSender(std::shared_ptr<BundleSender> sender);
    /// This end's number for a message type id; a new id gets the next number
    /// and a "load-module" entry in the handshake.
    uint32_t messageTypeFor(const QByteArray& typeId);
    uint32_t messageType(const QByteArray& typeId) { return messageTypeFor(typeId); }
    /// Hands one received bundle to the receiver of its number; exceptions of
    /// the receiver pass through (the last peer bundle then stays).
    const uint32_t* dispatchBundle(BundleReader& reader);
    /// A "load-module" entry of the peer, answered "ok" or "error".
    void handleLoadModule(uint32_t number, const QByteArray& typeId, const StringMap& parameters);
    /// The bundles of one output pass, numbered.
    std::vector<Bundle> collectOutput();

    uint32_t nextBundleNumber() const { return m_nextBundleNumber; }
    uint32_t lastPeerBundle() const { return m_lastPeerBundle; }
    HandshakeSender& handshakeSender() { return *m_handshakeSender; }

  private:
    std::vector<std::shared_ptr<BundleReceiver>> m_pendingReceivers;
    std::map<uint32_t, std::shared_ptr<BundleReceiver>> m_receivers;
    std::vector<std::shared_ptr<BundleSender>> m_senders;
    uint32_t m_nextBundleNumber = 1;
    uint32_t m_lastPeerBundle = 0;
    std::shared_ptr<HandshakeSender> m_handshakeSender;
    std::shared_ptr<HandshakeReceiver> m_handshakeReceiver;
    std::map<QByteArray, uint32_t> m_sendTypes;
  };
}
