// The protocol handshake: the client's offer, the server's choice, and the
// text each side reads up to its terminating 0 byte before the frames start.
#include <Brisko/TransportManagerQIODevicePrivate.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>

#include <QtCore/QIODevice>

namespace Brisko
{
  // Runs on the client only, from startHandShake. The offer holds one version, so
  // processHandShakeClient can accept no other choice.
  void TransportManagerQIODevice::D::writeProtocolOffer()
  {
    ProtocolOffer offer;
    offer.versions << protocolVersion();
    const QByteArray text = offer.toText();
    output.write(text.constData(), size_t(text.size()));
    // Sends the empty literal's own 0 byte, which ends the text: the peer parses nothing before it
    // arrives.
    output.write("", 1);
    if (!flush())
      writeFailure("writeProtocolOffer");
  }

  // Collects the text in handshakeText across calls, since it may arrive in pieces, and handles it
  // once its 0 byte is in.
  void TransportManagerQIODevice::D::readHandshakeFromDevice()
  {
    // After the handshake the device's bytes are frames and must not be taken as text.
    if (!owner || writing || handshakeDone)
      return;
    // Holds the transport until this returns, even if a state change below drops its last other
    // owner.
    auto keepAlive = owner->weak_from_this().lock();
    while (device && device->bytesAvailable() > 0)
    {
      char c = 0;
      // One byte at a time, so that frames sent right behind the 0 byte stay in the device for the
      // frame reader.
      if (!device->getChar(&c))
      {
        Torvik::Trace::error("TransportManagerQIODevice::D::readHeaderFromDevice # Read failed");
        failAndClose();
        return;
      }
      handshakeText.append(c);
      if (c != '\0')
      {
        // With a limit of 100, the 100th byte may only be the terminating 0: the text itself has
        // at most 99.
        if (handshakeText.size() >= handshakeTextLimit)
        {
          Torvik::Trace::error("TransportManagerQIODevice::D::readHandshakeFromDevice # %s # Handshake text longer "
                               "than %d bytes from %s, closing the connection",
                               roleName.constData(), handshakeTextLimit, owner->peerAddress().constData());
          owner->setProtocolFailure(true);
          failAndClose();
          return;
        }
        continue;
      }
      if (master)
        processHandShakeMaster();
      else
        processHandShakeClient();
      // The calls above may have failed the connection instead; frames are read only after an
      // agreed version.
      if (owner->state() == STATE_CONNECTED)
      {
        restartRoundsAfterHandshake();
        startDataReading();
      }
      return;
    }
  }

  void TransportManagerQIODevice::D::restartRoundsAfterHandshake()
  {
    // The rounds waited the longest while the peer had not offered its
    // protocol; the first round after the handshake sets the period the
    // connection needs (its pings, or what is queued).
    if (writeTimer.isActive())
      writeTimer.start(WRITE_ROUND_MS);
  }

  void TransportManagerQIODevice::D::processHandShakeClient()
  {
    const QByteArray text = handshakeText.left(handshakeText.size() - 1);
    if (text.startsWith("Error:"))
    {
      // Skips the six characters of the prefix: "Error:busy" leaves "busy".
      errorString = QString::fromUtf8(text.mid(6));
      failAndClose();
      return;
    }
    const std::optional<ProtocolSelect> select = ProtocolSelect::parse(text);
    if (!select)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::processHandShakeClient # ProtocolSelect read failed [%s]",
                           Torvik::Trace::escapedPeerText(text).constData());
      owner->setProtocolFailure(true);
      failAndClose();
      return;
    }
    if (select->chosen != protocolVersion())
    {
      Torvik::Trace::warning("TransportManagerQIODevice::D::processHandShakeClient # The server did not match "
                             "protocol [%s]",
                             Torvik::Trace::escapedPeerText(text).constData());
      owner->setProtocolFailure(true);
      failAndClose();
      return;
    }
    // Set before the state, so that code reacting to STATE_CONNECTED finds the handshake done.
    handshakeDone = true;
    owner->setState(STATE_CONNECTED);
  }

  void TransportManagerQIODevice::D::processHandShakeMaster()
  {
    const QByteArray text = handshakeText.left(handshakeText.size() - 1);
    const std::optional<ProtocolOffer> offer = ProtocolOffer::parse(text);
    if (!offer)
    {
      Torvik::Trace::error("TransportManagerQIODevice::D::processHandShakeMaster # ProtocolOffer read failed [%s]",
                           Torvik::Trace::escapedPeerText(text).constData());
      failAndClose();
      return;
    }
    // The server's version may stand anywhere in the offer; its order and other entries play no
    // part.
    if (!offer->versions.contains(protocolVersion()))
    {
      Torvik::Trace::warning("TransportManagerQIODevice::D::processHandShakeMaster # None of the protocols match [%s]",
                             Torvik::Trace::escapedPeerText(text).constData());
      owner->setProtocolFailure(true);
      failAndClose();
      return;
    }
    // Set before the flush, so that a call of readHandshakeFromDevice during it returns at once.
    handshakeDone = true;
    ProtocolSelect select;
    select.chosen = protocolVersion();
    select.versions << protocolVersion();
    const QByteArray reply = select.toText();
    output.write(reply.constData(), size_t(reply.size()));
    output.write("", 1);
    // The state becomes connected only once the flush has succeeded; otherwise the caller does not
    // start reading frames.
    if (!flush())
    {
      writeFailure("processHandShakeMaster");
      return;
    }
    owner->setState(STATE_CONNECTED);
  }

  // Both ends enter the handshake, but the server writes nothing until the client's offer has
  // come.
  void TransportManagerQIODevice::startHandShake()
  {
    // Comes before the offer, so that it cannot overwrite a state set by a failed write.
    setState(STATE_HANDSHAKING);
    if (!d->master)
      d->writeProtocolOffer();
  }
}
