/*
 * Numbers and routes the bundles of one connection. An outgoing type gets its number on first
 * request, through the handshake sender; an incoming number is bound to a waiting receiver in
 * handleLoadModule. dispatchBundle records the number of the peer bundle it handled, and
 * collectOutput stamps it into the headers of the next output, which ties the two directions
 * together.
 */
#include <Wendrel/BundleDispatcher.hpp>

#include <Wendrel/BundleReader.hpp>
#include <Wendrel/BundleWriter.hpp>
#include <Wendrel/Handshake.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Wendrel
{
  void BundleOutput::startHeader(Bundle& bundle, uint32_t messageType) const
  {
    BundleWriter writer(bundle);
    writer.writeDataAt(0, 0u);
    writer.writeDataAt(4, messageType);
    writer.writeDataAt(8, m_nextBundleNumber);
    writer.writeDataAt(12, m_lastPeerBundle);
  }

  // A 40-byte bundle gets payload length 24. The bundle number equals the one startHeader wrote as
  // long as no other bundle was added in between.
  void BundleOutput::finish(Bundle& bundle, uint32_t messageType)
  {
    BundleWriter writer(bundle);
    writer.writeDataAt(0, uint32_t(bundle.packet().size()) - Bundle::HEADER_SIZE);
    writer.writeDataAt(4, messageType);
    writer.writeDataAt(8, m_nextBundleNumber);
    writer.writeDataAt(12, m_lastPeerBundle);
    add(bundle);
  }

  // The handshake pair is wired directly under number 0, without an announcement. Its sender
  // stands first in the list, so it writes ahead of the others in a pass.
  BundleDispatcher::BundleDispatcher()
    : m_handshakeSender(std::make_shared<HandshakeSender>()),
      m_handshakeReceiver(std::make_shared<HandshakeReceiver>(*this))
  {
    m_sendTypes.emplace(MessageTypes::HANDSHAKE, 0);
    m_receivers.emplace(0, m_handshakeReceiver);
    m_senders.push_back(m_handshakeSender);
  }

  BundleDispatcher::~BundleDispatcher() = default;

  void BundleDispatcher::addReceiver(std::shared_ptr<BundleReceiver> receiver)
  {
    m_pendingReceivers.push_back(std::move(receiver));
  }

  void BundleDispatcher::addSender(std::shared_ptr<BundleSender> sender)
  {
    m_senders.push_back(sender);
    // Set before initialize(), so the sender can already use it there.
    sender->symbolRegistryType = messageTypeFor(MessageTypes::SYMBOL_REGISTRY);
    sender->initialize(*this);
  }

  uint32_t BundleDispatcher::messageTypeFor(const QByteArray& typeId)
  {
    auto it = m_sendTypes.find(typeId);
    if (it != m_sendTypes.end())
      return it->second;
    const uint32_t number = m_handshakeSender->writeLoadModule(typeId);
    // Remembered, so a later request for the same id returns this number without a second
    // announcement.
    m_sendTypes.emplace(typeId, number);
    return number;
  }

  const uint32_t* BundleDispatcher::dispatchBundle(BundleReader& reader)
  {
    const uint32_t* header = reader.bundle().header();
    const uint32_t type = header[1];
    auto it = m_receivers.find(type);
    if (it == m_receivers.end())
    {
      Torvik::Trace::warning("BundleDispatcher::dispatchBundle # Unknown bundle type %u", type);
      // The null entry silences the warning for later bundles of this type; handleLoadModule still
      // treats such a number as free.
      m_receivers.emplace(type, nullptr);
    }
    else if (it->second)
    {
      it->second->handleBundle(reader);
    }
    m_lastPeerBundle = header[2];
    return header;
  }

  void BundleDispatcher::handleLoadModule(uint32_t number, const QByteArray& typeId, const StringMap& parameters)
  {
    const QString command = QStringLiteral("load-module");
    const QString module = QString::fromUtf8(typeId);
    auto answer = [&](bool ok, const QString& description) {
      if (ok)
        m_handshakeSender->writeOk(command, module, description);
      else
        m_handshakeSender->writeError(command, module, description);
    };
    auto load = [&](BundleReceiver& receiver, const QString& success) {
      try
      {
        receiver.loadModule(parameters);
        answer(true, success);
      }
      catch (const std::exception& e)
      {
        answer(false, QString::fromUtf8(e.what()));
      }
    };
    // A type id that is already bound can only be reloaded under its own number: bound to 3, it
    // reloads under 3 and is refused under 5.
    for (auto& [boundNumber, receiver] : m_receivers)
    {
      if (!receiver || receiver->typeId != typeId)
        continue;
      if (boundNumber == number)
        load(*receiver, QStringLiteral("Module reloaded successfully"));
      else
        answer(false, QStringLiteral("Tried to reload module with different message type"));
      return;
    }
    if (number == 0)
    {
      answer(false, QStringLiteral("Not implemented"));
      return;
    }
    auto bound = m_receivers.find(number);
    if (bound != m_receivers.end() && bound->second)
    {
      answer(false, QStringLiteral("Message type already in use"));
      return;
    }
    for (auto it = m_pendingReceivers.begin(); it != m_pendingReceivers.end(); ++it)
    {
      if ((*it)->typeId != typeId)
        continue;
      std::shared_ptr<BundleReceiver> receiver = *it;
      m_pendingReceivers.erase(it);
      // Bound before loadModule runs, so a receiver that throws there stays bound although the
      // peer gets an error; announcing the same number again retries the load.
      m_receivers[number] = receiver;
      load(*receiver, QStringLiteral("Module loaded successfully"));
      return;
    }
    answer(false, QStringLiteral("Module not found"));
  }

  std::vector<Bundle> BundleDispatcher::collectOutput()
  {
    for (auto& sender : m_senders)
      sender->beforeOutput();
    std::vector<Bundle> bundles;
    // Takes the bundle counter by reference, so numbering continues from pass to pass; the last
    // peer number is a copy and stays the same for the whole pass.
    BundleOutput output(bundles, m_nextBundleNumber, m_lastPeerBundle);
    for (auto& sender : m_senders)
      sender->writeUpdates(output);
    return bundles;
  }
}
