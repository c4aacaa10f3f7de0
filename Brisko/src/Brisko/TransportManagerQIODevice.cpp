// The transport's state, its device and the settings; the jobs of the
// transport have files of their own: the handshake
// (TransportManagerQIODeviceHandshake.cpp), the read rounds (...ReadRounds),
// acknowledgements and pings (...Acknowledgements), the write rounds
// (...WriteRounds, with TransportWokenRounds.cpp) and the hand-over to an I/O
// thread with the delivery of its messages (...Delivery).
#include <Brisko/TransportManagerQIODevice.hpp>

#include <Brisko/PerformanceLogRow.hpp>
#include <Brisko/PerformanceLogWriter.hpp>
#include <Brisko/TcpDirectSocket.hpp>
#include <Brisko/TransportManagerQIODevicePrivate.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QIODevice>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace
{
  // These process-wide defaults are read when a transport's D is constructed, so a later change
  // reaches only transports created after it. They are atomic because the setters and the
  // constructors may run on different threads.
  std::atomic<int> s_bufferSizeLimit{8000000};
  std::atomic<int> s_maxPacketSize{65535};
  std::atomic<double> s_pingInterval{0.5};
  std::atomic<double> s_pingTimeout{15.0};
  std::atomic<int64_t> s_messageSizeLimit{64 * 1024 * 1024};
  std::atomic<int> s_handshakeTextLimit{1024};
  std::atomic<int64_t> s_unsentOutputLimit{int64_t(256) * 1024 * 1024};
  std::atomic<int64_t> s_reassemblyBudget{int64_t(64) * 1024 * 1024};
  std::atomic<int64_t> s_deliveryPauseMark{int64_t(16) * 1024 * 1024};
  std::atomic<double> s_unfinishedTimeout{30.0};

  /// Longest ping interval taken, in seconds (about eleven days): the idle
  /// pacing converts the interval to clock ticks, and a larger value (or an
  /// infinite one) would overflow that conversion.
  constexpr double MAX_PING_INTERVAL_SECONDS = 1.0e6;

  /// The interval within 0 .. MAX_PING_INTERVAL_SECONDS; not-a-number counts as 0.
  double clampedPingInterval(double seconds)
  {
    // The negated comparison catches not-a-number as well as zero and negative values, since every
    // comparison with it is false. So -1 gives 0, 0.5 stays 0.5 and 2.0e6 gives 1.0e6.
    if (!(seconds > 0.0))
      return 0.0;
    return std::min(seconds, MAX_PING_INTERVAL_SECONDS);
  }

  /// Stops the device's direct read calls (see hearDevice).
  void clearReadHandler(QIODevice* device)
  {
    // The cast gives null for any other kind of device, which has no read handler to clear.
    if (auto* direct = qobject_cast<Brisko::TcpDirectSocket*>(device))
      direct->setReadHandler(nullptr, nullptr);
  }

  /// Nothing hears the device any more: no signal receiver, no read handler.
  void silenceDevice(QIODevice* device)
  {
    // Removes every connection from the device's signals, those made by other objects included,
    // whereas stopHearingDevice() removes only the ones to the D. The direct read handler is not a
    // signal connection, so it has to be cleared separately. The device must not be null.
    QObject::disconnect(device, nullptr, nullptr, nullptr);
    clearReadHandler(device);
  }

  /// Qt's text for a device without an error, which says nothing.
  const QString& noDeviceError()
  {
    // Taken from an unused QBuffer rather than written out, so that errorString() compares with
    // the text Qt itself produces.
    static const QString text = QBuffer().errorString();
    return text;
  }
}

namespace Brisko
{
  // Members are initialised in the order of their declaration, so deliveryPauseMark has to be
  // declared before deliveryResumeMark, which is computed from it. A default mark of 16 MiB gives
  // a resume mark of 8 MiB; a default of zero or less is raised to 1, which gives a resume mark of
  // 0.
  TransportManagerQIODevice::D::D(TransportManagerQIODevice* o, const char* name, bool isMaster)
    : owner(o),
      bufferSizeLimit(s_bufferSizeLimit.load()),
      maxPacketSize(s_maxPacketSize.load()),
      unsentOutputLimit(s_unsentOutputLimit.load()),
      master(isMaster),
      pingInterval(clampedPingInterval(s_pingInterval.load())),
      pingTimeout(s_pingTimeout.load()),
      lastPingReply(Torvik::TimeStamp::currentTime()),
      writeTimer([this]() {
        // The transport's destructor clears the owner, but the D can live on until its deletion
        // runs on the I/O thread. A timer tick in between does nothing.
        if (!owner)
          return;
        // Holds the transport for the length of the round, so that a listener dropping the last
        // other reference during it does not destroy the object being worked on.
        auto keepAlive = owner->weak_from_this().lock();
        owner->writePendingData();
      }),
      handshakeTextLimit(s_handshakeTextLimit.load()),
      streamHoldLimit(UNLIMITED),
      connectionHoldBudget(s_reassemblyBudget.load()),
      unfinishedTimeout(s_unfinishedTimeout.load()),
      roleName(name),
      deliveryPauseMark(std::max<int64_t>(1, s_deliveryPauseMark.load())),
      deliveryResumeMark(deliveryPauseMark / 2)
  {
    homeThread.store(thread(), std::memory_order_relaxed);
    // The buffers know their streams already: nothing here makes their
    // states, which most streams of a connection never need.
    for (WritePacketBufferQIO& buffer : writeBuffers)
      buffer.setCounters(&queuedBytes, &queuedStreams, &unacknowledgedBytes);
    // Loaded once before the loop, so that all streams get the same limit even when the default
    // changes meanwhile.
    const int64_t messageLimit = s_messageSizeLimit.load();
    for (ReadPacketBufferQIO& buffer : readBuffers)
      buffer.setMessageSizeLimit(messageLimit);
    // Both grow to what the frames need (at most the maximum packet size), so
    // that an idle connection does not hold two full frames of memory.
    readBuffer.resize(FrameHeader::SIZE + 256);
    controlScratch.resize(FrameHeader::SIZE + 256);
  }

  TransportManagerQIODevice::D::~D()
  {
    settleAccount(0);
    // The write buffers hold pointers to counters that are members of this object. They are
    // detached first, so that the order in which the members are destroyed does not matter.
    for (WritePacketBufferQIO& buffer : writeBuffers)
      buffer.setCounters(nullptr, nullptr, nullptr);
    if (performanceLog)
      performanceLog->setFinished();
    // The totals are logged only when at least one count is above five: five and five stay silent,
    // while six and zero log both numbers.
    const uint64_t unreceived = noReceiverWarnings.count();
    const uint64_t unknownAcks = unknownAckWarnings.count();
    if (unreceived > 5 || unknownAcks > 5)
      Torvik::Trace::warning("TransportManagerQIODevice::D::~D # %s # In all %llu frames for streams without a "
                             "receiver and %llu acknowledgement frames naming unknown frames",
                             roleName.constData(), (unsigned long long)unreceived, (unsigned long long)unknownAcks);
  }

  // The local clock moved by the configured offset. currentPeerTime() adds the estimated
  // difference to the peer's clock on top of this.
  Torvik::TimeStamp TransportManagerQIODevice::D::shiftedNow() const
  {
    return Torvik::TimeStamp::currentTime() + clockShiftOffset;
  }

  // Replaces the device and starts the reader that fits: the handshake reader while handshakeDone
  // is false, the data reader otherwise. adoptTransport() therefore sets handshakeDone before it
  // comes here. A null device only drops the old one and resets the sending state.
  void TransportManagerQIODevice::D::installDevice(std::unique_ptr<QIODevice> newDevice)
  {
    if (newDevice && newDevice->isOpen() && !handshakeDone)
      owner->setState(STATE_HANDSHAKING);
    if (device)
    {
      // The old device is silenced first and deleted later from the event loop, so that a call
      // still running inside it can return.
      stopHearingDevice();
      device.release()->deleteLater();
    }
    device = std::move(newDevice);
    directDevice = qobject_cast<TcpDirectSocket*>(device.get());
    if (auto* socket = qobject_cast<QAbstractSocket*>(device.get());
        socket && socket->state() == QAbstractSocket::ConnectedState)
    {
      // The address is kept now because a socket reports its peer only while it is connected, and
      // peerAddress() is also wanted after a failure. The text is made before the lock is taken,
      // which keeps the locked part short.
      const QByteArray peer = socket->peerAddress().toString().toUtf8();
      std::lock_guard<std::mutex> lock(peerMutex);
      socketPeer = peer;
    }
    probe = std::make_unique<SendBacklogProbe>(device.get());
    probeIdeal = probe->idealBacklog();
    probeCredit = 0;
    // Bytes meant for the previous device are dropped here. Anything to be sent on the new device
    // must be put into the output after this call, as adoptTransport() does with its resending.
    output.clear();
    // Stays off until startDataReading(), so that flush() starts no data round while the handshake
    // runs.
    dataReading = false;
    if (!device)
      return;

    if (!handshakeDone)
    {
      // The reader is installed before the check for waiting bytes. Bytes that arrived earlier may
      // not be announced again, so they are read by hand.
      hearDevice(&D::readHandshakeFromDevice);
      if (device->bytesAvailable() > 0)
        readHandshakeFromDevice();
    }
    else
    {
      startDataReading();
    }
    if (!writeTimer.isActive())
      writeTimer.start(WRITE_ROUND_MS);
    if (owner->state() == STATE_CONNECTED)
    {
      // With the handshake behind it the connection goes straight to its ping. Before that only
      // the side that is not the master writes the offer.
      if (handshakeDone)
        sendPingIfDue(shiftedNow());
      else if (!master)
        writeProtocolOffer();
    }
  }

  // On a direct socket the argument only selects between two fixed handlers: anything other than
  // readHandshakeFromDevice gets the data reader. A third reader would need a branch of its own
  // here, although the signal connection below would take it as it is.
  void TransportManagerQIODevice::D::hearDevice(void (D::*reader)())
  {
    if (auto* direct = qobject_cast<TcpDirectSocket*>(device.get()))
    {
      // Called straight from the socket's read, without readyRead()'s
      // dispatch.
      if (reader == &D::readHandshakeFromDevice)
        direct->setReadHandler([](void* d) { static_cast<D*>(d)->readHandshakeFromDevice(); }, this);
      else
        direct->setReadHandler([](void* d) { static_cast<D*>(d)->readDataFromDevice(); }, this,
                               [](void* d) { static_cast<const D*>(d)->prefetchReadRound(); });
      return;
    }
    // Connected with this object as the receiver, which is what lets stopHearingDevice() find and
    // remove exactly this connection.
    connect(device.get(), &QIODevice::readyRead, this, reader);
  }

  void TransportManagerQIODevice::D::stopHearingDevice()
  {
    disconnect(device.get(), nullptr, this, nullptr);
    clearReadHandler(device.get());
  }

  void TransportManagerQIODevice::D::startDataReading()
  {
    if (device)
    {
      // The handshake reader has to go before the data reader comes, or both would be called for
      // the same bytes. It also keeps a repeated call from connecting readyRead() twice.
      stopHearingDevice();
      hearDevice(&D::readDataFromDevice);
    }
    dataReading = true;
    // Data frames may have arrived right behind the handshake and be waiting already. The round is
    // started here rather than left to the next announcement.
    if (device && device->bytesAvailable() > 0)
      runReadRound();
  }

  qint64 TransportManagerQIODevice::D::deviceBytes() const
  {
    if (TcpDirectSocket* socket = direct())
      return socket->inputBytes();
    return device ? device->bytesAvailable() : 0;
  }

  qint64 TransportManagerQIODevice::D::readDevice(char* data, qint64 size)
  {
    // A direct socket hands over its input through its own call. Otherwise the device is used
    // without a check, so the caller makes sure that there is one.
    if (TcpDirectSocket* socket = direct())
      return socket->takeInput(data, size);
    return device->read(data, size);
  }

  bool TransportManagerQIODevice::D::deviceOpen() const
  {
    if (TcpDirectSocket* socket = direct())
      return socket->openNow();
    return device && device->isOpen();
  }

  bool TransportManagerQIODevice::D::flushOutput()
  {
    // Relies on flush() having checked that a device exists. The direct socket is captured by
    // pointer, which is enough because the lambda is used only within this call.
    if (TcpDirectSocket* socket = direct())
      return output.flushWith([socket](const char* data, qint64 size) { return socket->writeNow(data, size); });
    return output.flush(*device);
  }

  bool TransportManagerQIODevice::D::flush()
  {
    if (!device)
      return false;
    // Marks the time in which the device takes bytes. Reads it announces meanwhile are refused and
    // remembered in readRefusedWhileWriting.
    writing = true;
    const bool ok = flushOutput();
    writing = false;
    // Bytes a device announced while it wrote (a TLS socket reads while it
    // sends) were refused then and are read now. Without such a refusal
    // there is nothing to read: the device announces what arrives.
    if (ok && dataReading && readRefusedWhileWriting)
    {
      // Cleared before the round, because the round may itself write and have a read refused.
      // Clearing it afterwards would lose that new mark.
      readRefusedWhileWriting = false;
      runReadRound();
    }
    return ok;
  }

  void TransportManagerQIODevice::D::writeFailure(const char* context)
  {
    // Logged before the device is closed, while its error text still describes the failed write. A
    // missing device is allowed for.
    Torvik::Trace::error("%s # %s # Failed to write data to %s: %s - disconnecting from the wideshare server", context,
                         roleName.constData(), device ? device->metaObject()->className() : "(no device)",
                         device ? device->errorString().toUtf8().constData() : "");
    failAndClose();
  }

  void TransportManagerQIODevice::D::failAndClose()
  {
    // The state changes before the device closes, so that whoever hears the closing already finds
    // the failed state. The peer's address is also recorded while the socket can still name it.
    owner->setState(STATE_FAILED);
    if (device)
      device->close();
  }

  void TransportManagerQIODevice::D::addPerformanceRow(Torvik::TimeStamp now)
  {
    // Writes at most one row for each value of the seconds: further calls within the same second
    // return here.
    if (!performanceLog || now.seconds() == lastLoggedSecond)
      return;
    lastLoggedSecond = now.seconds();
    auto row = std::make_shared<PerformanceLogRow>();
    row->seconds = lastLoggedSecond;
    row->values.fill(0.0f, 7 * loggedStreams.size());
    // Each logged stream owns seven neighbouring values, in the order of the suffixes in
    // startPerformanceLogging(). With three streams a row has 21 values and the third stream fills
    // 14 to 20.
    for (int k = 0; k < loggedStreams.size(); ++k)
      writeBuffers[size_t(loggedStreams[k])].takePerformanceValues(*row, 7 * k);
    performanceLog->addRow(std::move(row));
  }

  void TransportManagerQIODevice::setDefaultBufferSizeLimit(int bytes) { s_bufferSizeLimit = bytes; }

  void TransportManagerQIODevice::setDefaultMaxPacketSize(int bytes)
  {
    // The smallest packet leaves room for one byte after the header and the largest for 65535, so
    // a value of 0 becomes the header size plus 1.
    s_maxPacketSize = std::clamp(bytes, FrameHeader::SIZE + 1, FrameHeader::SIZE + 65535);
  }

  void TransportManagerQIODevice::setDefaultPingParameters(double interval, double timeout)
  {
    s_pingInterval = clampedPingInterval(interval);
    s_pingTimeout = timeout;
  }

  void TransportManagerQIODevice::setDefaultMessageSizeLimit(int64_t bytes) { s_messageSizeLimit = bytes; }

  void TransportManagerQIODevice::setDefaultHandshakeTextLimit(int bytes) { s_handshakeTextLimit = std::max(bytes, 2); }

  void TransportManagerQIODevice::setDefaultUnsentOutputLimit(int64_t bytes) { s_unsentOutputLimit = bytes; }

  void TransportManagerQIODevice::setDefaultReassemblyBudget(int64_t bytes) { s_reassemblyBudget = bytes; }

  // Stored as given; the constructor of the D raises anything below 1 to 1.
  void TransportManagerQIODevice::setDefaultDeliveryPauseMark(int64_t bytes) { s_deliveryPauseMark = bytes; }

  void TransportManagerQIODevice::setDefaultUnfinishedMessageTimeout(double seconds) { s_unfinishedTimeout = seconds; }

  TransportManagerQIODevice::TransportManagerQIODevice(const char* roleName, bool master)
    : d(std::make_unique<D>(this, roleName, master))
  {
    // Made after the D because it takes the role name stored there.
    d->statusLogger = std::make_unique<TransportStatusLogger>(this, d->roleName);
  }

  TransportManagerQIODevice::~TransportManagerQIODevice()
  {
    // From here on the timer callback of the D no longer reaches this object, even if the D
    // outlives it.
    d->owner = nullptr;
    QThread* there = d->thread();
    // The hand-over needs a thread that still runs, since a call posted to a finished thread would
    // not be executed. In that case, and on the D's own thread, everything is destroyed right
    // here.
    if (there != QThread::currentThread() && there && there->isRunning())
    {
      // The device, the timer and the status logger (its timer too) belong
      // to the I/O thread: they go there, with the D, once the calls already
      // posted to it have run.
      if (d->statusLogger)
        d->statusLogger->forgetTransport();
      // Ownership passes to the posted call, which deletes the D. The pointer in this object is
      // null afterwards, so nothing below may use it and the branch has to return.
      D* raw = d.release();
      QMetaObject::invokeMethod(
        raw,
        [raw]() {
          if (raw->device)
            silenceDevice(raw->device.get());
          raw->writeTimer.stop();
          delete raw;
        },
        Qt::QueuedConnection);
      return;
    }
    // The status logger goes first, while the transport it refers to is still whole.
    d->statusLogger.reset();
    // Nothing of this transport may hear the device while it goes.
    if (d->device)
      silenceDevice(d->device.get());
    d->writeTimer.stop();
  }

  // Takes ownership of the raw pointer.
  void TransportManagerQIODevice::setDevice(QIODevice* device) { setDevice(std::unique_ptr<QIODevice>(device)); }

  void TransportManagerQIODevice::setDevice(std::unique_ptr<QIODevice> device) { d->installDevice(std::move(device)); }

  QIODevice* TransportManagerQIODevice::device() const { return d->device.get(); }

  void TransportManagerQIODevice::setPeerAddress(const QUrl& url) { d->peerUrl = url; }

  const QByteArray& TransportManagerQIODevice::roleName() const { return d->roleName; }

  bool TransportManagerQIODevice::isMaster() const { return d->master; }

  void TransportManagerQIODevice::setPingParameters(double interval, double timeout)
  {
    d->pingInterval = clampedPingInterval(interval);
    d->pingTimeout = timeout;
  }

  void TransportManagerQIODevice::setPingInterval(float interval)
  {
    d->pingInterval = clampedPingInterval(double(interval));
  }

  double TransportManagerQIODevice::pingTimeout() const { return d->pingTimeout; }

  void TransportManagerQIODevice::setClockShiftOffset(Torvik::TimeStamp offset) { d->clockShiftOffset = offset; }

  void TransportManagerQIODevice::startPerformanceLogging(int id, const QMap<int, QByteArray>& streams)
  {
    // A second call changes nothing: the first set of streams stays in use for the life of the
    // transport.
    if (d->performanceLog)
      return;
    // Order and number must match the seven values each stream writes into a row in
    // addPerformanceRow().
    static const char* const suffixes[] = {"-round-trip-min", "-roundtrip-median", "-round-trip-max", "-packets-sent",
                                           "-bytes-sent",     "-packets-received", "-bytes-received"};
    d->loggedStreams.clear();
    QStringList columns;
    // The map is walked in ascending stream order, and loggedStreams and the columns are filled
    // together, so position k means the same stream in both. The keys index the write buffers
    // later and must be 0 to 15.
    for (auto it = streams.constBegin(); it != streams.constEnd(); ++it)
    {
      d->loggedStreams << it.key();
      for (const char* suffix : suffixes)
        columns << QString::fromUtf8(it.value() + suffix);
    }
    // The number is padded to three digits: 7 gives transport-qio-007.
    const QString name = QString::asprintf("transport-qio-%.3d", id);
    // Shared between the background thread, which runs it as a task, and the D, which adds rows
    // and marks it finished in its destructor.
    d->performanceLog = std::make_shared<PerformanceLogWriter>(name, columns);
    Torvik::BGThread::instance()->addTask(d->performanceLog);
  }

  // This transport keeps its own streams and takes over the device of the other one, then sends
  // again what its peer may have missed. A true result means that the device was taken over; when
  // the resending fails, the result is still true and the state is STATE_FAILED.
  bool TransportManagerQIODevice::adoptTransport(std::shared_ptr<TransportManager> other,
                                                 const QByteArray& handshakePacket)
  {
    // The cast gives null for a null pointer and for another kind of transport. Adopting itself is
    // refused because the device would be moved onto its own owner.
    auto source = std::dynamic_pointer_cast<TransportManagerQIODevice>(other);
    if (!source || source.get() == this)
      return false;
    if (d->outputOverflow.load())
    {
      // Its queued output was dropped: the streams cannot be resumed.
      Torvik::Trace::error("TransportManagerQIODevice::adoptTransport # %s # The connection was closed for output its "
                           "peer did not take, it cannot be resumed",
                           d->roleName.constData());
      return false;
    }
    // Both come to this thread for the adoption; this transport then goes
    // back to its I/O thread with the adopted device.
    QThread* ioThread = d->deliveryTarget ? d->ioThread : nullptr;
    if ((d->deliveryTarget && !d->pullToCurrentThread()) ||
        (source->d->deliveryTarget && !source->d->pullToCurrentThread()))
    {
      Torvik::Trace::error("TransportManagerQIODevice::adoptTransport # %s # The I/O thread has ended, the connection "
                           "cannot be resumed",
                           d->roleName.constData());
      return false;
    }
    D& od = *source->d;
    // The source must no longer react to the device, whose next bytes belong to this transport.
    if (od.device)
      silenceDevice(od.device.get());
    // Set before setDevice(), which then starts reading data frames instead of a second handshake.
    d->handshakeDone = true;
    // A frame only partly read from the old connection will not be continued on the new one, so
    // reading starts again at a header.
    d->currentHeader = FrameHeader();
    d->expectingHeader = true;
    d->acknowledgementsDue = std::move(od.acknowledgementsDue);
    // A container that was moved from has an unspecified content, so it is emptied explicitly.
    od.acknowledgementsDue.clear();
    // Starts the wait for a ping reply afresh, so that the time without a connection does not
    // count as silence of the peer.
    d->lastPingReply = d->shiftedNow();

    setDevice(std::move(od.device));
    // Has to follow setDevice(), which creates a new probe: the source's probe, already in use on
    // this device, replaces it.
    if (od.probe)
      d->probe = std::move(od.probe);
    d->probeIdeal = d->probe ? d->probe->idealBacklog() : 0;
    d->probeCredit = 0;
    // Stream 0 begins anew for the handshake packet, while the other streams keep what they hold
    // for resending.
    d->writeBuffers[0].reset(0);

    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    if (!handshakePacket.isEmpty())
    {
      if (handshakePacket.size() > d->maxPacketSize)
      {
        Torvik::Trace::error("TransportManagerQIODevice::D::adoptTransport # too large handshake packet (%d > %d)",
                             int(handshakePacket.size()), d->maxPacketSize);
        return false;
      }
      // Written to the output ahead of the loop below, so the handshake packet reaches the peer
      // before any resent frame.
      d->writeBuffers[0].addData(handshakePacket, d->maxPacketSize);
      d->writeBuffers[0].writePackets(d->output, d->maxPacketSize, now, d->statistics);
    }
    // Starts at 1 because stream 0 was reset above and has nothing old to resend.
    for (int s = 1; s < STREAM_COUNT; ++s)
      d->writeBuffers[size_t(s)].resendAll(d->output, now, d->statistics);
    bool resent = true;
    if (!d->flush())
    {
      d->writeFailure("resendUnAcknowledgedPackets");
      resent = false;
    }
    if (resent)
    {
      d->writeTimer.start(D::WRITE_ROUND_MS);
      // The source may have failed in the meantime. Its state is taken over as it is, and a failed
      // one closes the device so that both agree.
      setState(source->state());
      if (state() == STATE_FAILED && d->device)
        d->device->close();
    }
    od.writeTimer.stop();
    // The caller may still be inside a call of the source, so the lambda keeps it alive for
    // another 10 ms.
    QTimer::singleShot(10, d.get(), [keepAlive = source]() { (void)keepAlive; });
    // Only a connection that could resend returns to the I/O thread; a failed one stays on this
    // thread.
    if (ioThread && resent)
    {
      const std::shared_ptr<QObject> target = d->deliveryTarget;
      d->ioThread = nullptr;
      moveToIoThread(ioThread, target);
    }
    return true;
  }

  void TransportManagerQIODevice::setReceiver(int stream, TransportReceiver* receiver)
  {
    // The stream is not checked here or in receiver(); it must be 0 to 15.
    d->receivers[size_t(stream)] = receiver;
  }

  TransportReceiver* TransportManagerQIODevice::receiver(int stream) { return d->receivers[size_t(stream)]; }

  Torvik::TimeStamp TransportManagerQIODevice::currentPeerTime() const
  {
    // With a local time of 100 s, an offset of 2 s and an estimate of -5 s the result is 97 s.
    return d->shiftedNow() + d->peerClockEstimate;
  }

  void TransportManagerQIODevice::getPacketRoundTripHistogram(int stream, RoundTripHistogram& out)
  {
    out = d->writeBuffers[size_t(stream)].roundTrips();
  }

  const TransportStatistics& TransportManagerQIODevice::getTansportStatistics() { return d->statistics; }

  bool TransportManagerQIODevice::readsFirstForTest() const
  {
    const TcpDirectSocket* socket = d->direct();
    return socket && socket->readsFirst();
  }

  uint32_t TransportManagerQIODevice::streamsWithStateForTest() const
  {
    uint32_t streams = 0;
    for (int i = 0; i < STREAM_COUNT; ++i)
    {
      // Bit i stands for stream i, so states on streams 0 and 3 give 9.
      if (d->writeBuffers[size_t(i)].hasStateForTest())
        streams |= uint32_t(1) << i;
    }
    return streams;
  }

  void TransportManagerQIODevice::closeConnection()
  {
    if (d->deliveryTarget && QThread::currentThread() != d->thread())
    {
      // The device belongs to the I/O thread: the state changes now, the
      // device closes there.
      setState(STATE_FAILED);
      // A weak pointer, so that the pending call does not prolong the transport's life. If the
      // transport has gone by then, nothing is left to do.
      std::weak_ptr<TransportManagerQIODevice> weak = weak_from_this();
      QMetaObject::invokeMethod(
        d.get(),
        [weak]() {
          // This second call runs on the device's own thread and therefore takes the direct path
          // below.
          if (const auto transport = weak.lock())
            transport->closeConnection();
        },
        Qt::QueuedConnection);
      return;
    }
    // Without a device there is nothing to close: the state stays as it is and only the output is
    // emptied.
    if (d->device)
    {
      d->device->close();
      d->writeTimer.stop();
      setState(STATE_FAILED);
    }
    d->output.clear();
  }

  QByteArray TransportManagerQIODevice::peerAddress() const
  {
    // The host of the configured URL comes first, as the name the connection was asked for. The
    // address kept by installDevice() follows, and the live socket is asked last.
    if (!d->peerUrl.isEmpty() && !d->peerUrl.host().isEmpty())
      return d->peerUrl.host().toUtf8();
    {
      // The kept address may be replaced by installDevice() on another thread, so it is copied out
      // under the lock.
      std::lock_guard<std::mutex> lock(d->peerMutex);
      if (!d->socketPeer.isEmpty())
        return d->socketPeer;
    }
    if (auto* socket = qobject_cast<QAbstractSocket*>(d->device.get()))
      return socket->peerAddress().toString().toUtf8();
    return QByteArray();
  }

  QString TransportManagerQIODevice::errorString() const
  {
    // The transport's own reason wins over the device's text, which is often only a consequence of
    // it.
    if (!d->errorString.isEmpty())
      return d->errorString;
    if (d->device)
    {
      const QString text = d->device->errorString();
      // Qt gives a text even for a device without an error. That one is skipped so that the base
      // class can name the state instead.
      if (!text.isEmpty() && text != noDeviceError())
        return text;
    }
    return TransportManager::errorString();
  }

  // This transport keeps no numeric error codes; errorString() gives the reason.
  int TransportManagerQIODevice::currentError() const { return 0; }
}
