#include <Brisko/TransportManagerQIODevice.hpp>

#include <Brisko/PerformanceLogRow.hpp>
#include <Brisko/PerformanceLogWriter.hpp>
#include <Brisko/TcpDirectSocket.hpp>
#include <Brisko/TransportManagerQIODevicePrivate.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <Torvik/BGThread.hpp>
#include <Torvik/Prefetch.hpp>
#include <Torvik/Trace.hpp>
#include <Torvik/TracePeerText.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QIODevice>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>

namespace
{
  std::atomic<int> s_bufferSizeLimit{8000000};
  std::atomic<int> s_maxPacketSize{65535};
  std::atomic<double> s_pingInterval{0.5};
  std::atomic<double> s_pingTimeout{15.0};
  std::atomic<int64_t> s_messageSizeLimit{64 * 1024 * 1024};
  std::atomic<int> s_handshakeTextLimit{1024};
  std::atomic<int64_t> s_unsentOutputLimit{int64_t(256) * 1024 * 1024};
  std::atomic<int64_t> s_reassemblyBudget{int64_t(64) * 1024 * 1024};
  std::atomic<int64_t> s_deliveryPauseMark{int64_t(16) * 1024 * 1024};

  /// Longest ping interval taken, in seconds (about eleven days): the idle
  /// pacing converts the interval to clock ticks, and a larger value (or an
  /// infinite one) would overflow that conversion.
  constexpr double MAX_PING_INTERVAL_SECONDS = 1.0e6;

  /// Collected replies of one read round beyond which the round checks the
  /// unsent output before it reads on.
  constexpr size_t OUTPUT_CHECK_BYTES = 65536;

  /// The interval within 0 .. MAX_PING_INTERVAL_SECONDS; not-a-number counts as 0.
  double clampedPingInterval(double seconds)
  {
    if (!(seconds > 0.0))
      return 0.0;
    return std::min(seconds, MAX_PING_INTERVAL_SECONDS);
  }

  /// Counts the transports handed to an I/O thread (see moveToIoThread).
  std::atomic<uint64_t> s_ioThreadStarts{0};

  /// Posts `call` to `target`'s thread. Out of line so that a thread
  /// checker's report of Qt's posted-event queue names the caller: the
  /// checker shows each of our frames by the line it was called from, so the
  /// function that calls into Qt shows as its caller's line (this one's, then).
  template <typename Call>
  [[gnu::noinline]] void postQueued(QObject* target, Call&& call)
  {
    QMetaObject::invokeMethod(target, std::forward<Call>(call), Qt::QueuedConnection);
  }

  /// Closes the device without waiting for its unsent bytes: a socket's
  /// close() would keep them until a peer that does not read takes them.
  void abortDevice(QIODevice& device)
  {
    if (auto* direct = qobject_cast<Brisko::TcpDirectSocket*>(&device))
      direct->abortNow();
    else if (auto* socket = qobject_cast<QAbstractSocket*>(&device))
      socket->abort();
    else
      device.close();
  }

  /// Stops the device's direct read calls (see hearDevice).
  void clearReadHandler(QIODevice* device)
  {
    if (auto* direct = qobject_cast<Brisko::TcpDirectSocket*>(device))
      direct->setReadHandler(nullptr, nullptr);
  }

  /// Nothing hears the device any more: no signal receiver, no read handler.
  void silenceDevice(QIODevice* device)
  {
    QObject::disconnect(device, nullptr, nullptr, nullptr);
    clearReadHandler(device);
  }

  /// Qt's text for a device without an error, which says nothing.
  const QString& noDeviceError()
  {
    static const QString text = QBuffer().errorString();
    return text;
  }

  void writeI64(char* out, int64_t value)
  {
    const uint64_t v = uint64_t(value);
    for (int i = 0; i < 8; ++i)
      out[i] = char((v >> (8 * i)) & 0xff);
  }

  int64_t readI64(const char* in)
  {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= uint64_t(uint8_t(in[i])) << (8 * i);
    return int64_t(v);
  }
}

namespace Brisko
{
  // ---- D::WokenRounds ----

  class TransportManagerQIODevice::D::WokenRounds : public QObject
  {
  public:
    struct Entry
    {
      std::weak_ptr<TransportManagerQIODevice> transport;
      D* d;
      /// The transport's address, for prefetching only (it is not read
      /// without the weak pointer's lock).
      const TransportManagerQIODevice* object;
    };

    /// The thread's rounds; the thread holds them until it ends.
    static const std::shared_ptr<WokenRounds>& forThisThread()
    {
      thread_local std::shared_ptr<WokenRounds> rounds = std::make_shared<WokenRounds>();
      return rounds;
    }

    /// Any thread: the rounds run in the next pass of this object's thread.
    void add(Entry entry)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_due.push_back(std::move(entry));
      postLocked();
    }

    void add(std::vector<Entry>& entries)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_due.insert(m_due.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      postLocked();
    }

    /// On the thread that woke it: a round of a transport on an I/O
    /// thread, for that thread's rounds; false (the entry left as it is)
    /// while the transport has not started there. The rounds of one pass go
    /// there in batches as the pass goes on, so that a fan-out's first sends
    /// leave while it still queues the later ones; a lone round waits for
    /// the pass's end.
    bool addElsewhere(Entry& entry)
    {
      std::vector<Entry>* batch = nullptr;
      WokenRounds* receiver = nullptr;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The batch is found by the plain pointer; only the first round of a
        // pass for a thread copies the shared one (a transport that moves
        // meanwhile has its round passed on by the thread it reaches).
        WokenRounds* const hint = entry.d->ioRoundsHint.load(std::memory_order_acquire);
        auto it = std::find_if(m_elsewhere.begin(), m_elsewhere.end(),
                               [hint](const Pending& pending) { return pending.target.get() == hint; });
        if (!hint || it == m_elsewhere.end()) {
          std::shared_ptr<WokenRounds> target = std::atomic_load(&entry.d->ioRounds);
          if (!target)
            return false;
          it = std::find_if(m_elsewhere.begin(), m_elsewhere.end(),
                            [&target](const Pending& pending) { return pending.target == target; });
          if (it == m_elsewhere.end())
            it = m_elsewhere.insert(m_elsewhere.end(), Pending{std::move(target), {}, 0});
        }
        it->entries.push_back(std::move(entry));
        postLocked();
        // The first round goes alone, so that the thread wakes (a wake-up
        // takes tens of microseconds) while this one queues the next; the
        // later ones in batches large enough that the thread does not run
        // dry and sleep between them, each wake-up costing this thread a
        // system call and an interrupt to the other core.
        const size_t wanted =
          it->handed == 0 ? FIRST_HANDOVER : std::clamp<size_t>(it->handed, SECOND_HANDOVER, HANDOVER_BATCH);
        if (it->entries.size() < wanted)
          return true;
        it->handed += it->entries.size();
        batch = &it->entries;
        receiver = it->target.get();
      }
      // Only this thread touches its batches outside the lock; the entry
      // keeps the receiving rounds alive.
      receiver->add(*batch);
      batch->clear();
      return true;
    }

  private:
    /// Rounds one pass collects for an I/O thread before it hands them
    /// over: the first batch, the second, and the largest.
    static constexpr size_t FIRST_HANDOVER = 1;
    static constexpr size_t SECOND_HANDOVER = 16;
    static constexpr size_t HANDOVER_BATCH = 32;

    /// The rounds of one pass for one other thread.
    struct Pending
    {
      std::shared_ptr<WokenRounds> target;
      std::vector<Entry> entries;
      /// Rounds of this pass already handed over.
      size_t handed = 0;
    };

    void postLocked()
    {
      if (m_posted)
        return;
      m_posted = true;
      QMetaObject::invokeMethod(this, [this]() { run(); }, Qt::QueuedConnection);
    }

    void run()
    {
      // A round may wake further connections (or this one again); those run
      // in the next pass, as a posted round would.
      std::vector<Entry> due;
      std::vector<Pending> elsewhere;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted = false;
        due.swap(m_due);
        elsewhere.swap(m_elsewhere);
      }
      // Rounds of transports on other threads (woken here by the thread
      // their receivers live on) go to those threads as one batch each.
      //
      // The rounds of a fan-out each start with cache misses on the state
      // of a connection last touched a change ago, so the lines of the
      // rounds ahead are asked for while the current one runs: four ahead
      // the addresses held here, two ahead what the state points to (read
      // with the transport held, and only for a transport of this thread),
      // one ahead the write buffers' queues.
      QThread* const here = thread();
      std::array<std::shared_ptr<TransportManagerQIODevice>, AHEAD_SLOTS> ahead;
      const size_t count = due.size();
      auto ownAhead = [&](size_t j) {
        return ahead[j % AHEAD_SLOTS] && due[j].d->homeThread.load(std::memory_order_relaxed) == here;
      };
      for (size_t j = 0; j < std::min<size_t>(2, count); ++j)
        ahead[j] = due[j].transport.lock();
      for (size_t i = 0; i < count; ++i) {
        if (i + 4 < count)
          prefetchAddresses(due[i + 4]);
        if (i + 2 < count) {
          ahead[(i + 2) % AHEAD_SLOTS] = due[i + 2].transport.lock();
          if (ownAhead(i + 2))
            due[i + 2].d->prefetchRound(0);
        }
        if (i + 1 < count && ownAhead(i + 1))
          due[i + 1].d->prefetchRound(1);
        Entry& entry = due[i];
        // The transport keeps its D: while the lock holds, the D lives.
        const std::shared_ptr<TransportManagerQIODevice> keepAlive = std::move(ahead[i % AHEAD_SLOTS]);
        if (!keepAlive)
          continue;
        if (entry.d->homeThread.load(std::memory_order_relaxed) == here) {
          entry.d->runWokenRound(&entry.transport);
          continue;
        }
        std::shared_ptr<WokenRounds> target = std::atomic_load(&entry.d->ioRounds);
        if (!target || target.get() == this) {
          // Not started on its thread yet: the round is posted behind the start.
          QMetaObject::invokeMethod(
            entry.d,
            [weak = std::move(entry.transport)]() mutable {
              if (const auto transport = weak.lock())
                transport->d->runWokenRound(&weak);
            },
            Qt::QueuedConnection);
          continue;
        }
        auto it = std::find_if(elsewhere.begin(), elsewhere.end(),
                               [&target](const Pending& batch) { return batch.target == target; });
        if (it == elsewhere.end())
          it = elsewhere.insert(elsewhere.end(), Pending{std::move(target), {}, 0});
        it->entries.push_back(std::move(entry));
      }
      for (Pending& batch : elsewhere)
        batch.target->add(batch.entries);
    }

    static constexpr size_t AHEAD_SLOTS = 3;

    /// Asks for the lines of a round's state and its transport, and for the
    /// counts of the weak pointer's control block, which the round's lock()
    /// changes, without reading them: the transport may be gone already.
    static void prefetchAddresses(const Entry& entry)
    {
      const char* const state = reinterpret_cast<const char*>(entry.d);
      Torvik::prefetchWrite(state);
      Torvik::prefetchWrite(state + 64);
      Torvik::prefetchWrite(state + 127);
      Torvik::prefetchRead(reinterpret_cast<const char*>(entry.object) + 16);
      // A transport made with a deleter of its own has its control block
      // apart from the object. Its address is read from the weak pointer's
      // own bytes, where the standard library keeps it after the stored
      // pointer (counts 8 bytes into the block); with another layout the
      // hint names some other address, which costs nothing, as a prefetch
      // never faults.
      static_assert(sizeof(entry.transport) == 2 * sizeof(void*));
      const char* block = nullptr;
      std::memcpy(&block, reinterpret_cast<const unsigned char*>(&entry.transport) + sizeof(void*), sizeof(block));
      Torvik::prefetchWrite(block + 8);
    }

    std::mutex m_mutex;
    std::vector<Entry> m_due;
    std::vector<Pending> m_elsewhere;
    bool m_posted = false;
  };

  // ---- D::Forwarder ----

  class TransportManagerQIODevice::D::Forwarder : public TransportReceiver
  {
  public:
    explicit Forwarder(D& d) : m_d(d) {}

    void receiveData(int stream, const QByteArray& data) override
    {
      if (data.size() > DELIVERY_BACKLOG_LIMIT) {
        m_d.oversizedDelivery = data.size();
        return;
      }
      // The bytes are valid during the call only: copied for the other thread.
      m_d.deliveries.push_back(Delivery{stream, QByteArray(data.constData(), data.size())});
      m_d.unpostedBytes += data.size();
    }

  private:
    D& m_d;
  };

  // ---- D ----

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
        if (!owner)
          return;
        auto keepAlive = owner->weak_from_this().lock();
        owner->writePendingData();
      }),
      handshakeTextLimit(s_handshakeTextLimit.load()),
      streamHoldLimit(UNLIMITED),
      connectionHoldBudget(s_reassemblyBudget.load()),
      roleName(name),
      deliveryPauseMark(std::max<int64_t>(1, s_deliveryPauseMark.load())),
      deliveryResumeMark(deliveryPauseMark / 2)
  {
    homeThread.store(thread(), std::memory_order_relaxed);
    for (int i = 0; i < STREAM_COUNT; ++i) {
      writeBuffers[size_t(i)].reset(i);
      writeBuffers[size_t(i)].setCounters(&queuedBytes, &queuedStreams, &unacknowledgedBytes);
    }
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
    for (WritePacketBufferQIO& buffer : writeBuffers)
      buffer.setCounters(nullptr, nullptr, nullptr);
    if (performanceLog)
      performanceLog->setFinished();
    const uint64_t unreceived = noReceiverWarnings.count();
    const uint64_t unknownAcks = unknownAckWarnings.count();
    if (unreceived > 5 || unknownAcks > 5)
      Torvik::Trace::warning("TransportManagerQIODevice::D::~D # %s # In all %llu frames for streams without a "
                             "receiver and %llu acknowledgement frames naming unknown frames",
                             roleName.constData(), (unsigned long long)unreceived, (unsigned long long)unknownAcks);
  }

  Torvik::TimeStamp TransportManagerQIODevice::D::shiftedNow() const
  {
    return Torvik::TimeStamp::currentTime() + clockShiftOffset;
  }

  void TransportManagerQIODevice::D::installDevice(std::unique_ptr<QIODevice> newDevice)
  {
    if (newDevice && newDevice->isOpen() && !handshakeDone)
      owner->setState(STATE_HANDSHAKING);
    if (device) {
      stopHearingDevice();
      device.release()->deleteLater();
    }
    device = std::move(newDevice);
    if (auto* socket = qobject_cast<QAbstractSocket*>(device.get());
        socket && socket->state() == QAbstractSocket::ConnectedState) {
      const QByteArray peer = socket->peerAddress().toString().toUtf8();
      std::lock_guard<std::mutex> lock(peerMutex);
      socketPeer = peer;
    }
    probe = std::make_unique<SendBacklogProbe>(device.get());
    probeIdeal = probe->idealBacklog();
    probeCredit = 0;
    output.clear();
    dataReading = false;
    if (!device)
      return;

    if (!handshakeDone) {
      hearDevice(&D::readHandshakeFromDevice);
      if (device->bytesAvailable() > 0)
        readHandshakeFromDevice();
    } else {
      startDataReading();
    }
    if (!writeTimer.isActive())
      writeTimer.start(WRITE_ROUND_MS);
    if (owner->state() == STATE_CONNECTED) {
      if (handshakeDone)
        sendPingIfDue(shiftedNow());
      else if (!master)
        writeProtocolOffer();
    }
  }

  void TransportManagerQIODevice::D::writeProtocolOffer()
  {
    ProtocolOffer offer;
    offer.versions << protocolVersion();
    const QByteArray text = offer.toText();
    output.write(text.constData(), size_t(text.size()));
    output.write("", 1);
    if (!flush())
      writeFailure("writeProtocolOffer");
  }

  bool TransportManagerQIODevice::D::flush()
  {
    if (!device)
      return false;
    writing = true;
    const bool ok = output.flush(*device);
    writing = false;
    // Bytes a device announced while it wrote (a TLS socket reads while it
    // sends) were refused then and are read now. Without such a refusal
    // there is nothing to read: the device announces what arrives.
    if (ok && dataReading && readRefusedWhileWriting) {
      readRefusedWhileWriting = false;
      runReadRound();
    }
    return ok;
  }

  void TransportManagerQIODevice::D::writeFailure(const char* context)
  {
    Torvik::Trace::error("%s # %s # Failed to write data to %s: %s - disconnecting from the wideshare server", context,
                         roleName.constData(), device ? device->metaObject()->className() : "(no device)",
                         device ? device->errorString().toUtf8().constData() : "");
    failAndClose();
  }

  void TransportManagerQIODevice::D::failAndClose()
  {
    owner->setState(STATE_FAILED);
    if (device)
      device->close();
  }

  void TransportManagerQIODevice::D::failWithProtocolError(const char* what)
  {
    Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # %s, closing the connection to %s",
                         roleName.constData(), what, owner->peerAddress().constData());
    owner->setProtocolFailure(true);
    writeTimer.stop();
    failAndClose();
  }

  void TransportManagerQIODevice::D::hearDevice(void (D::*reader)())
  {
    if (auto* direct = qobject_cast<TcpDirectSocket*>(device.get())) {
      // Called straight from the socket's read, without readyRead()'s
      // dispatch.
      if (reader == &D::readHandshakeFromDevice)
        direct->setReadHandler([](void* d) { static_cast<D*>(d)->readHandshakeFromDevice(); }, this);
      else
        direct->setReadHandler([](void* d) { static_cast<D*>(d)->readDataFromDevice(); }, this);
      return;
    }
    connect(device.get(), &QIODevice::readyRead, this, reader);
  }

  void TransportManagerQIODevice::D::stopHearingDevice()
  {
    disconnect(device.get(), nullptr, this, nullptr);
    clearReadHandler(device.get());
  }

  void TransportManagerQIODevice::D::startDataReading()
  {
    if (device) {
      stopHearingDevice();
      hearDevice(&D::readDataFromDevice);
    }
    dataReading = true;
    if (device && device->bytesAvailable() > 0)
      runReadRound();
  }

  void TransportManagerQIODevice::D::readHandshakeFromDevice()
  {
    if (!owner || writing || handshakeDone)
      return;
    auto keepAlive = owner->weak_from_this().lock();
    while (device && device->bytesAvailable() > 0) {
      char c = 0;
      if (!device->getChar(&c)) {
        Torvik::Trace::error("TransportManagerQIODevice::D::readHeaderFromDevice # Read failed");
        failAndClose();
        return;
      }
      handshakeText.append(c);
      if (c != '\0') {
        if (handshakeText.size() >= handshakeTextLimit) {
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
      if (owner->state() == STATE_CONNECTED)
        startDataReading();
      return;
    }
  }

  void TransportManagerQIODevice::D::processHandShakeClient()
  {
    const QByteArray text = handshakeText.left(handshakeText.size() - 1);
    if (text.startsWith("Error:")) {
      errorString = QString::fromUtf8(text.mid(6));
      failAndClose();
      return;
    }
    const std::optional<ProtocolSelect> select = ProtocolSelect::parse(text);
    if (!select) {
      Torvik::Trace::error("TransportManagerQIODevice::D::processHandShakeClient # ProtocolSelect read failed [%s]",
                           Torvik::Trace::escapedPeerText(text).constData());
      owner->setProtocolFailure(true);
      failAndClose();
      return;
    }
    if (select->chosen != protocolVersion()) {
      Torvik::Trace::warning("TransportManagerQIODevice::D::processHandShakeClient # The server did not match "
                             "protocol [%s]",
                             Torvik::Trace::escapedPeerText(text).constData());
      owner->setProtocolFailure(true);
      failAndClose();
      return;
    }
    handshakeDone = true;
    owner->setState(STATE_CONNECTED);
  }

  void TransportManagerQIODevice::D::processHandShakeMaster()
  {
    const QByteArray text = handshakeText.left(handshakeText.size() - 1);
    const std::optional<ProtocolOffer> offer = ProtocolOffer::parse(text);
    if (!offer) {
      Torvik::Trace::error("TransportManagerQIODevice::D::processHandShakeMaster # ProtocolOffer read failed [%s]",
                           Torvik::Trace::escapedPeerText(text).constData());
      failAndClose();
      return;
    }
    if (!offer->versions.contains(protocolVersion())) {
      Torvik::Trace::warning("TransportManagerQIODevice::D::processHandShakeMaster # None of the protocols match [%s]",
                             Torvik::Trace::escapedPeerText(text).constData());
      owner->setProtocolFailure(true);
      failAndClose();
      return;
    }
    handshakeDone = true;
    ProtocolSelect select;
    select.chosen = protocolVersion();
    select.versions << protocolVersion();
    const QByteArray reply = select.toText();
    output.write(reply.constData(), size_t(reply.size()));
    output.write("", 1);
    if (!flush()) {
      writeFailure("processHandShakeMaster");
      return;
    }
    owner->setState(STATE_CONNECTED);
  }

  void TransportManagerQIODevice::D::readDataFromDevice()
  {
    if (!owner)
      return;
    auto keepAlive = owner->weak_from_this().lock();
    runReadRound();
  }

  void TransportManagerQIODevice::D::runReadRound()
  {
    if (writing || reading || !device) {
      if (writing)
        readRefusedWhileWriting = true;
      return;
    }
    // This round reads whatever such a refusal left.
    readRefusedWhileWriting = false;
    reading = true;
    bool more = true;
    while (more) {
      more = false;
      bool complete = true;
      bool stopped = false;
      while (device && device->bytesAvailable() > 0) {
        if (expectingHeader &&
            deliveryBacklog.load() + unpostedBytes + receiverHeld.load() >= deliveryPauseMark) {
          // The receivers have not taken or handled enough yet: the rest
          // waits in the device and the kernel until they have
          // (resumeReading). Without an I/O thread only what they hold
          // counts (the other two stay 0).
          if (!readPaused.exchange(true))
            readPausedAt = shiftedNow();
          complete = false;
          break;
        }
        if (expectingHeader) {
          if (device->bytesAvailable() < FrameHeader::SIZE || !device->isOpen()) {
            complete = false;
            break;
          }
          if (device->read(readBuffer.data(), FrameHeader::SIZE) != FrameHeader::SIZE) {
            complete = false;
            break;
          }
          bytesReceived += FrameHeader::SIZE;
          statistics.bytesReceived += FrameHeader::SIZE;
          currentHeader = FrameHeader::read(readBuffer.constData());
          expectingHeader = false;
        }
        const int length = currentHeader.payloadLength;
        if (device->bytesAvailable() < length) {
          complete = false;
          break;
        }
        if (readBuffer.size() < length + FrameHeader::SIZE)
          readBuffer.resize(length + FrameHeader::SIZE);
        if (length > 0 && (device->read(readBuffer.data() + FrameHeader::SIZE, length) != length || !device->isOpen())) {
          Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Could not read body",
                               roleName.constData());
          complete = false;
          break;
        }
        statistics.packetsReceived += 1;
        statistics.bytesReceived += uint64_t(length);
        if (currentHeader.type < STREAM_COUNT)
          writeBuffers[currentHeader.type].countReceived(length);
        bytesReceived += uint64_t(length);
        expectingHeader = true;
        if (!handleFrame(currentHeader, readBuffer.constData() + FrameHeader::SIZE, length)) {
          stopped = true;
          break;
        }
        // Ping replies collect here until the round ends; a round of pings
        // from a peer that does not read would otherwise pass the limit by
        // twice what it read.
        if (output.bufferedBytes() >= OUTPUT_CHECK_BYTES && !checkUnsentOutput("readDataFromDevice")) {
          stopped = true;
          break;
        }
      }
      if (!complete || !device || owner->state() == STATE_FAILED || owner->state() == STATE_CLOSED)
        break;
      if (!stopped && !acknowledgementsDue.empty())
        writeAcknowledgements();
      // The messages go to their receivers before the acknowledgements go
      // out: the receivers' thread wakes while this one sends.
      if (!deliveries.empty())
        postDeliveries();
      if (output.bufferedBytes() > 0) {
        writing = true;
        const bool ok = output.flush(*device);
        writing = false;
        if (!ok) {
          writeFailure("readDataFromDevice");
          break;
        }
        // Bytes that arrived while writing are read in the same round.
        more = device->bytesAvailable() > 0;
      }
    }
    reading = false;
    if (!deliveries.empty())
      postDeliveries();
    // The receivers may have taken the backlog before the pause was set.
    if (readPaused.load())
      resumeIfDrained();
    // Replies to pings and acknowledgements go to the device at once; a peer
    // that sends but never reads makes them pile up there.
    if (device && device->isOpen())
      checkUnsentOutput("readDataFromDevice");
  }

  bool TransportManagerQIODevice::D::checkUnsentOutput(const char* context)
  {
    const int64_t backlog = (device ? int64_t(device->bytesToWrite()) : 0) + int64_t(output.bufferedBytes());
    deviceBacklog.store(backlog, std::memory_order_relaxed);
    const int64_t unsent = backlog + queuedBytes.load(std::memory_order_relaxed);
    if (unsent <= unsentOutputLimit.load(std::memory_order_relaxed))
      return true;
    failOutputOverflow(unsent, context);
    return false;
  }

  void TransportManagerQIODevice::D::failOutputOverflow(int64_t unsent, const char* context)
  {
    if (outputOverflow.exchange(true))
      return;
    Torvik::Trace::error("TransportManagerQIODevice::D::%s # %s # %lld bytes of output not taken by the peer, more "
                         "than the limit of %lld: closing the connection to %s",
                         context, roleName.constData(), (long long)unsent, (long long)unsentOutputLimit.load(),
                         owner ? owner->peerAddress().constData() : "");
    writeTimer.stop();
    output.clear();
    for (int i = 0; i < STREAM_COUNT; ++i)
      writeBuffers[size_t(i)].reset(i);
    deviceBacklog.store(0);
    if (device)
      abortDevice(*device);
    if (owner) {
      owner->setProtocolFailure(true);
      owner->setState(STATE_FAILED);
    }
  }

  int64_t TransportManagerQIODevice::D::heldBytes() const
  {
    int64_t held = 0;
    for (const ReadPacketBufferQIO& buffer : readBuffers)
      held += buffer.fill();
    return held;
  }

  bool TransportManagerQIODevice::D::admitUnfinished(const FrameHeader& header, const ReadPacketBufferQIO& buffer,
                                                     int length)
  {
    const int64_t stream = int64_t(buffer.fill()) + length;
    if (stream > streamHoldLimit) {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # An unfinished message on stream "
                           "%d would hold %lld bytes, more than the %lld allowed, closing the connection to %s",
                           roleName.constData(), int(header.type), (long long)stream, (long long)streamHoldLimit,
                           owner->peerAddress().constData());
      owner->setProtocolFailure(true);
      writeTimer.stop();
      failAndClose();
      return false;
    }
    const int64_t total = heldBytes() + length;
    if (total > connectionHoldBudget) {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Unfinished messages would hold "
                           "%lld bytes, more than the %lld allowed per connection, closing the connection to %s",
                           roleName.constData(), (long long)total, (long long)connectionHoldBudget,
                           owner->peerAddress().constData());
      owner->setProtocolFailure(true);
      writeTimer.stop();
      failAndClose();
      return false;
    }
    return true;
  }

  bool TransportManagerQIODevice::D::handleFrame(const FrameHeader& header, const char* payload, int length)
  {
    switch (header.type) {
    case FRAME_ACKNOWLEDGEMENT: {
      const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
      const int entries = length / 4;
      int unknown = 0;
      AckEntry firstUnknown;
      for (int i = 0; i < entries; ++i) {
        AckEntry entry;
        entry.stream = uint16_t(uint8_t(payload[4 * i]) | (uint8_t(payload[4 * i + 1]) << 8));
        entry.sequence = uint16_t(uint8_t(payload[4 * i + 2]) | (uint8_t(payload[4 * i + 3]) << 8));
        if (entry.stream >= STREAM_COUNT || writeBuffers[entry.stream].settleReply(entry, now))
          continue;
        if (unknown++ == 0)
          firstUnknown = entry;
      }
      // One line per frame at most, and those thinned out per connection: a
      // frame can name 16,383 entries.
      if (unknown > 0) {
        const auto action = unknownAckWarnings.next();
        if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
          Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Acknowledgement of %d unknown "
                               "frames (the first: stream %d, index %d) from %s",
                               roleName.constData(), unknown, int(firstUnknown.stream), int(firstUnknown.sequence),
                               owner->peerAddress().constData());
        else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
          Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # %llu acknowledgement frames "
                               "naming unknown frames from %s so far",
                               roleName.constData(), (unsigned long long)unknownAckWarnings.count(),
                               owner->peerAddress().constData());
      }
      return true;
    }
    case FRAME_PING: {
      FrameHeader reply;
      reply.type = FRAME_PING_REPLY;
      reply.sequence = header.sequence;
      reply.messageEnd = 1;
      reply.payloadLength = 8;
      char bytes[FrameHeader::SIZE + 8];
      reply.write(bytes);
      writeI64(bytes + FrameHeader::SIZE, shiftedNow().value());
      output.write(bytes, sizeof(bytes));
      return true;
    }
    case FRAME_PING_REPLY:
      processPingResponse(header, payload);
      return owner->state() != STATE_FAILED;
    case FRAME_RESERVED:
      return true;
    default:
      break;
    }
    if (header.type >= STREAM_COUNT) {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %p Corrupt stream index = %d (%s current "
                           "state %d, received %lld bytes)",
                           static_cast<void*>(owner), int(header.type), owner->peerAddress().constData(),
                           int(owner->state()), (long long)bytesReceived);
      owner->setProtocolFailure(true);
      failAndClose();
      writeTimer.stop();
      return false;
    }

    acknowledgementsDue.push_back(AckEntry{header.type, header.sequence});
    ReadPacketBufferQIO& buffer = readBuffers[header.type];
    if (header.sequence != uint16_t(buffer.lastSequence + 1))
      return true;
    buffer.lastSequence = header.sequence;
    // On an I/O thread the receivers belong to another thread: whole
    // messages are collected and delivered there.
    TransportReceiver* r = forwarder ? forwarder.get() : receivers[header.type];
    if (!r) {
      // A peer can send these without end (an empty frame costs it 8 bytes).
      const auto action = noReceiverWarnings.next();
      if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s No receiver for stream index %d",
                             roleName.constData(), int(header.type));
      else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # %llu frames for streams without "
                             "a receiver from %s so far",
                             roleName.constData(), (unsigned long long)noReceiverWarnings.count(),
                             owner->peerAddress().constData());
      return true;
    }
    if (header.messageEnd == 0 && !admitUnfinished(header, buffer, length))
      return false;
    try {
      // A view of the read buffer, which the message buffer copies from.
      if (buffer.receiveData(r, header, QByteArray::fromRawData(payload, length)) ==
          ReadPacketBufferQIO::RESULT_MESSAGE_TOO_LARGE) {
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # Message on stream %d exceeds "
                             "%lld bytes, closing the connection to %s",
                             roleName.constData(), int(header.type), (long long)buffer.messageSizeLimit(),
                             owner->peerAddress().constData());
        owner->setProtocolFailure(true);
        writeTimer.stop();
        failAndClose();
        return false;
      }
      if (oversizedDelivery > 0) {
        Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # %s # A message of %lld bytes on "
                             "stream %d, more than the %lld that may wait for the receivers: closing the connection "
                             "to %s",
                             roleName.constData(), (long long)oversizedDelivery, int(header.type),
                             (long long)DELIVERY_BACKLOG_LIMIT, owner->peerAddress().constData());
        oversizedDelivery = 0;
        owner->setProtocolFailure(true);
        writeTimer.stop();
        failAndClose();
        return false;
      }
    } catch (const std::exception& e) {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # Exception! %s [%s] %d",
                           Torvik::Trace::escapedPeerText(QByteArray(e.what())).constData(),
                           roleName.constData(), int(header.type));
      owner->closeConnection();
      return false;
    } catch (...) {
      Torvik::Trace::error("TransportManagerQIODevice::D::readDataFromDevice # Exception! %s [%s] %d",
                           "unknown exception", roleName.constData(), int(header.type));
      owner->closeConnection();
      return false;
    }
    return owner->state() != STATE_FAILED && owner->state() != STATE_CLOSED;
  }

  void TransportManagerQIODevice::D::processPingResponse(const FrameHeader& header, const char* payload)
  {
    if (header.payloadLength != 8) {
      Torvik::Trace::error("TransportManagerQIODevice::D::processPingResponse # Incorrect payload size %d",
                           int(header.payloadLength));
      owner->setState(STATE_FAILED);
      return;
    }
    PingEntry& entry = pingTable[header.sequence % PING_TABLE_SIZE];
    if (!entry.pending)
      return;
    entry.pending = false;
    ++repliesTaken;
    const Torvik::TimeStamp now = shiftedNow();
    lastPingReply = now;
    const float roundTrip = float((now - entry.sent).secondsD());
    statistics.pingRoundTrip = roundTrip;
    if (repliesTaken <= 4)
      statistics.smoothedPingRoundTrip = roundTrip;
    else
      statistics.smoothedPingRoundTrip = 0.05f * roundTrip + 0.95f * statistics.smoothedPingRoundTrip;

    const Torvik::TimeStamp peerTime(readI64(payload));
    const Torvik::TimeStamp midpoint(entry.sent.value() / 2 + now.value() / 2);
    const Torvik::TimeStamp sample = peerTime - midpoint;
    if (sample.hours() >= 50 || sample.hours() <= -50) {
      Torvik::Trace::error("Time difference between server and client is too large. Dropping connection to %s!",
                           owner->peerAddress().constData());
      owner->setProtocolFailure(true);
      owner->setState(STATE_FAILED);
      writeTimer.stop();
      return;
    }
    const Torvik::TimeStamp difference = peerClockEstimate - sample;
    if (difference.secondsD() > 30.0 || difference.secondsD() < -30.0) {
      peerClockEstimate = sample;
      if (clockWarnings.next() != Torvik::Trace::RepeatedMessageThrottle::Suppress)
        Torvik::Trace::warning("TransportManagerQIODevice::D::processPingResponse # %s # Major peer time change: %lf "
                               "seconds",
                               roleName.constData(), difference.secondsD());
      return;
    }
    const double n = double(repliesTaken);
    const double w = repliesTaken <= 10 ? (n - 1.0) / n : 0.95;
    peerClockEstimate =
      Torvik::TimeStamp(int64_t((1.0 - w) * double(sample.value()) + w * double(peerClockEstimate.value())));
  }

  int TransportManagerQIODevice::D::writeAcknowledgements()
  {
    const int perFrame = (maxPacketSize - FrameHeader::SIZE) / 4;
    int written = 0;
    size_t next = 0;
    while (next < acknowledgementsDue.size()) {
      const int count = int(std::min<size_t>(size_t(perFrame), acknowledgementsDue.size() - next));
      FrameHeader header;
      header.type = FRAME_ACKNOWLEDGEMENT;
      header.sequence = 0;
      header.messageEnd = 1;
      header.payloadLength = uint16_t(4 * count);
      if (controlScratch.size() < FrameHeader::SIZE + 4 * count)
        controlScratch.resize(FrameHeader::SIZE + 4 * count);
      char* out = controlScratch.data();
      header.write(out);
      for (int i = 0; i < count; ++i) {
        const AckEntry& entry = acknowledgementsDue[next + size_t(i)];
        char* p = out + FrameHeader::SIZE + 4 * i;
        p[0] = char(entry.stream & 0xff);
        p[1] = char(entry.stream >> 8);
        p[2] = char(entry.sequence & 0xff);
        p[3] = char(entry.sequence >> 8);
      }
      const int size = FrameHeader::SIZE + 4 * count;
      output.write(out, size_t(size));
      statistics.packetsSent += 1;
      statistics.bytesSent += uint64_t(size);
      written += size;
      next += size_t(count);
    }
    acknowledgementsDue.clear();
    return written;
  }

  void TransportManagerQIODevice::D::sendPingIfDue(Torvik::TimeStamp now)
  {
    if (!handshakeDone || owner->state() != STATE_CONNECTED)
      return;
    if ((now - lastPingSent).secondsD() < pingInterval)
      return;
    PingEntry& entry = pingTable[pingsSent % PING_TABLE_SIZE];
    entry.sent = now;
    lastPingSent = now;
    entry.id = uint16_t(pingsSent);
    entry.pending = true;
    FrameHeader header;
    header.type = FRAME_PING;
    header.sequence = entry.id;
    header.messageEnd = 1;
    header.payloadLength = 0;
    char bytes[FrameHeader::SIZE];
    header.write(bytes);
    output.write(bytes, sizeof(bytes));
    ++pingsSent;
  }

  bool TransportManagerQIODevice::D::checkPing(Torvik::TimeStamp now)
  {
    // While reading waits for the receivers the replies wait unread.
    if (pingsSent == 0 || readPaused.load())
      return true;
    const double seconds = (now - lastPingReply).secondsD();
    if (seconds < pingTimeout)
      return true;
    Torvik::Trace::error("TransportManagerQIODevice::D::checkPing # %s # %p No ping response received in %.1f seconds, "
                         "stopping",
                         roleName.constData(), static_cast<void*>(owner), seconds);
    writeTimer.stop();
    failAndClose();
    return false;
  }

  void TransportManagerQIODevice::D::pauseWhenIdle(Torvik::TimeStamp now)
  {
    // Idle connections would otherwise wake every write round for nothing; with
    // hundreds of them that is a core's worth of work. A message queued
    // meanwhile (on any thread) wakes a round of its own (wake()).
    const bool pending = !acknowledgementsDue.empty() || output.bufferedBytes() > 0 || performanceLog ||
                         queuedStreams.load(std::memory_order_relaxed) != 0;
    if (pending) {
      if (writeTimer.interval() != WRITE_ROUND_MS)
        writeTimer.start(WRITE_ROUND_MS);
      return;
    }
    // pingInterval is at most MAX_PING_INTERVAL_SECONDS, so the ticks fit.
    const Torvik::TimeStamp nextPing =
      lastPingSent +
      Torvik::TimeStamp(int64_t(pingInterval * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND)));
    const int64_t ms = std::clamp<int64_t>((nextPing - now).milliseconds() + 1, WRITE_ROUND_MS, 500);
    // An idle timer that falls due no later than a restart would set it
    // stays as it is: the rounds a fan-out wakes would otherwise restart it
    // twice each. The comparison is with the restart's due time, which
    // the timer rounds up to its grid, not with the unrounded wait: a timer
    // set for the same ping is due at that rounded time, later than the
    // wait, and would be restarted by every round. Coming early only means
    // one more idle round, which sets the timer anew. A timer whose period
    // is shorter than the wait is restarted, though: it repeats, and kept
    // it would wake the idle connection every period (one set while the
    // next ping was close kept waking it every few milliseconds for good).
    if (writeTimer.interval() > WRITE_ROUND_MS && writeTimer.interval() >= int(ms) &&
        writeTimer.dueNoLaterThanStart(int(ms)))
      return;
    if (writeTimer.interval() != int(ms))
      writeTimer.start(int(ms));
  }

  void TransportManagerQIODevice::D::wake()
  {
    // Queued bytes go out in a round of their own at the end of the current
    // event-loop pass, not at the next write round: a handshake
    // or a change fanned out to many connections would otherwise wait for
    // the grid on every hop. Everything queued before that round runs (one
    // fan-out, a whole read round of replies) leaves in one write.
    if (roundPosted.exchange(true, std::memory_order_acq_rel))
      return;
    // On the connection's own thread the rounds of one pass share a single
    // posted event (a fan-out to a thousand connections posts one, not a
    // thousand); from another thread, or for a transport nobody holds by a
    // shared pointer, the round is posted to the connection itself.
    // A connection on an I/O thread woken by the thread of its receivers
    // joins that thread's rounds too: its round then starts when that
    // thread's pass is over, as on one thread, and the rounds of a pass
    // reach each I/O thread as one batch.
    QThread* current = QThread::currentThread();
    const bool here = current == homeThread.load(std::memory_order_relaxed);
    if (owner && (here || (deliveryTarget && current == deliveryTarget->thread()))) {
      // The round borrows the transport's weak pointer (see wakeHandle); a
      // held one was taken from a transport owned by a shared pointer.
      std::weak_ptr<TransportManagerQIODevice> weak;
      if (wakeHandleHeld) {
        weak = std::move(wakeHandle);
        wakeHandleHeld = false;
      } else {
        weak = owner->weak_from_this();
      }
      if (!weak.expired()) {
        const std::shared_ptr<WokenRounds>& rounds = WokenRounds::forThisThread();
        WokenRounds::Entry entry{std::move(weak), this, owner};
        if (here || !rounds->addElsewhere(entry))
          rounds->add(std::move(entry));
        return;
      }
    }
    QMetaObject::invokeMethod(
      this,
      [this]() {
        if (!owner)
          return;
        auto keepAlive = owner->weak_from_this().lock();
        runWokenRound();
      },
      Qt::QueuedConnection);
  }

  void TransportManagerQIODevice::D::runWokenRound(std::weak_ptr<TransportManagerQIODevice>* handle)
  {
    if (handle) {
      wakeHandle = std::move(*handle);
      wakeHandleHeld = true;
    }
    // The handle is back before the flag clears: the next wake-up takes it.
    roundPosted.store(false, std::memory_order_release);
    // A stopped timer means the connection is not writing (not yet
    // connected, failed or stopped); its own restart sends the bytes.
    if (!owner || !writeTimer.isActive())
      return;
    owner->writePendingData();
  }

  void TransportManagerQIODevice::D::prefetchRound(int step) const
  {
    const uint32_t queued = queuedStreams.load(std::memory_order_relaxed);
    if (step == 0) {
      for (uint32_t q = queued; q != 0; q &= q - 1)
        Torvik::prefetchWrite(&writeBuffers[size_t(std::countr_zero(q))]);
      Torvik::prefetchWrite(&output);
      Torvik::prefetchRead(device.get());
      return;
    }
    for (uint32_t q = queued; q != 0; q &= q - 1) {
      const WritePacketBufferQIO& buffer = writeBuffers[size_t(std::countr_zero(q))];
      buffer.prefetch();
      buffer.prefetchQueued();
    }
  }

  bool TransportManagerQIODevice::D::backlogLow() const
  {
    return deliveryBacklog.load() + receiverHeld.load() <= deliveryResumeMark;
  }

  void TransportManagerQIODevice::D::resumeIfDrained()
  {
    if (!backlogLow() || !readPaused.exchange(false))
      return;
    if (!owner)
      return;
    std::weak_ptr<TransportManagerQIODevice> weak = owner->weak_from_this();
    QMetaObject::invokeMethod(
      this,
      [weak]() {
        if (const auto transport = weak.lock())
          transport->d->resumeReading();
      },
      Qt::QueuedConnection);
  }

  void TransportManagerQIODevice::D::resumeReading()
  {
    // Replies that waited unread while paused are no sign of a silent peer.
    const Torvik::TimeStamp now = shiftedNow();
    if (readPausedAt.value() != 0 && now > readPausedAt)
      lastPingReply = lastPingReply + (now - readPausedAt);
    readPausedAt = Torvik::TimeStamp();
    if (dataReading && owner && owner->state() == STATE_CONNECTED)
      runReadRound();
  }

  void TransportManagerQIODevice::D::postDeliveries()
  {
    std::vector<Delivery> batch;
    batch.swap(deliveries);
    const int64_t bytes = unpostedBytes;
    unpostedBytes = 0;
    if (!owner || !deliveryTarget)
      return;
    // Reading pauses at the pause mark, so the backlog stays below it and
    // one message; a connection is never closed for receivers that are slow.
    deliveryBacklog.fetch_add(bytes);
    std::weak_ptr<TransportManagerQIODevice> weak = owner->weak_from_this();
    postQueued(deliveryTarget.get(), [weak, batch = std::move(batch)]() mutable {
      if (const auto transport = weak.lock())
        transport->d->deliver(batch);
    });
  }

  void TransportManagerQIODevice::D::deliver(std::vector<Delivery>& batch)
  {
    // The batch was made before the read round added it to the backlog, and
    // this reads the backlog before the batch: Qt's queue orders the two as
    // well, but under its own lock, which a thread checker cannot see.
    (void)deliveryBacklog.load(std::memory_order_acquire);
    for (const Delivery& delivery : batch) {
      deliveryBacklog.fetch_sub(delivery.data.size());
      if (readPaused.load())
        resumeIfDrained();
      // As on the transport's own thread: nothing more after the
      // connection failed or closed.
      if (!owner || owner->state() == STATE_FAILED || owner->state() == STATE_CLOSED)
        continue;
      TransportReceiver* r = receivers[size_t(delivery.stream)];
      if (!r) {
        const auto action = noReceiverWarnings.next();
        if (action == Torvik::Trace::RepeatedMessageThrottle::LogWithDetails)
          Torvik::Trace::error("TransportManagerQIODevice::D::deliver # %s No receiver for stream index %d",
                               roleName.constData(), delivery.stream);
        else if (action == Torvik::Trace::RepeatedMessageThrottle::LogSummary)
          Torvik::Trace::error("TransportManagerQIODevice::D::deliver # %s # %llu messages for streams without a "
                               "receiver from %s so far",
                               roleName.constData(), (unsigned long long)noReceiverWarnings.count(),
                               owner->peerAddress().constData());
        continue;
      }
      try {
        r->receiveData(delivery.stream, delivery.data);
      } catch (const std::exception& e) {
        Torvik::Trace::error("TransportManagerQIODevice::D::deliver # Exception! %s [%s] %d",
                             Torvik::Trace::escapedPeerText(QByteArray(e.what())).constData(), roleName.constData(),
                             delivery.stream);
        owner->closeConnection();
      } catch (...) {
        Torvik::Trace::error("TransportManagerQIODevice::D::deliver # Exception! %s [%s] %d", "unknown exception",
                             roleName.constData(), delivery.stream);
        owner->closeConnection();
      }
    }
  }

  bool TransportManagerQIODevice::D::pullToCurrentThread()
  {
    QThread* here = QThread::currentThread();
    if (thread() == here)
      return true;
    QThread* there = thread();
    if (!there || !there->isRunning())
      return false;
    // The blocking call's hand-over goes through Qt's locks; the atomic
    // makes it visible to the thread checker as well.
    std::atomic<bool> moved{false};
    QMetaObject::invokeMethod(
      this,
      [this, here, &moved]() {
        writeTimer.stop();
        if (device)
          device->moveToThread(here);
        // A form that is itself an object (it hears its socket) goes along,
        // as does the status logger, which reads the statistics.
        if (auto* object = dynamic_cast<QObject*>(owner))
          object->moveToThread(here);
        if (statusLogger)
          statusLogger->moveToThreadPaused(here);
        moveToThread(here);
        homeThread.store(thread(), std::memory_order_relaxed);
        moved.store(true, std::memory_order_release);
      },
      Qt::BlockingQueuedConnection);
    (void)moved.load(std::memory_order_acquire);
    if (thread() != here)
      return false;
    writeTimer.moveToCurrentThread();
    if (statusLogger)
      statusLogger->resume();
    return true;
  }

  void TransportManagerQIODevice::D::startOnThisThread()
  {
    writeTimer.moveToCurrentThread();
    std::atomic_store(&ioRounds, WokenRounds::forThisThread());
    ioRoundsHint.store(WokenRounds::forThisThread().get(), std::memory_order_release);
    if (statusLogger)
      statusLogger->resume();
    if (!owner || !device || owner->state() == STATE_FAILED || owner->state() == STATE_CLOSED)
      return;
    writeTimer.start(WRITE_ROUND_MS);
    // Bytes that came while the transport moved wait in the device.
    if (device->bytesAvailable() > 0) {
      if (handshakeDone)
        runReadRound();
      else
        readHandshakeFromDevice();
    }
    if (handshakeDone && owner)
      owner->writePendingData();
  }

  void TransportManagerQIODevice::D::addPerformanceRow(Torvik::TimeStamp now)
  {
    if (!performanceLog || now.seconds() == lastLoggedSecond)
      return;
    lastLoggedSecond = now.seconds();
    auto row = std::make_shared<PerformanceLogRow>();
    row->seconds = lastLoggedSecond;
    row->values.fill(0.0f, 7 * loggedStreams.size());
    for (int k = 0; k < loggedStreams.size(); ++k)
      writeBuffers[size_t(loggedStreams[k])].takePerformanceValues(*row, 7 * k);
    performanceLog->addRow(std::move(row));
  }

  // ---- TransportManagerQIODevice ----

  void TransportManagerQIODevice::setDefaultBufferSizeLimit(int bytes) { s_bufferSizeLimit = bytes; }

  void TransportManagerQIODevice::setDefaultMaxPacketSize(int bytes)
  {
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

  void TransportManagerQIODevice::setDefaultDeliveryPauseMark(int64_t bytes) { s_deliveryPauseMark = bytes; }

  int64_t TransportManagerQIODevice::deliveryBacklogBytes() const { return d->deliveryBacklog.load(); }

  bool TransportManagerQIODevice::isReadingPaused() const { return d->readPaused.load(); }

  int64_t TransportManagerQIODevice::receiverHeldBytes() const { return d->receiverHeld.load(); }

  void TransportManagerQIODevice::setReceiverHeldBytes(int64_t bytes)
  {
    d->receiverHeld.store(std::max<int64_t>(0, bytes));
    if (d->readPaused.load())
      d->resumeIfDrained();
  }

  TransportManagerQIODevice::TransportManagerQIODevice(const char* roleName, bool master)
    : d(std::make_unique<D>(this, roleName, master))
  {
    d->statusLogger = std::make_unique<TransportStatusLogger>(this, d->roleName);
  }

  TransportManagerQIODevice::~TransportManagerQIODevice()
  {
    d->owner = nullptr;
    d->statusLogger.reset();
    QThread* there = d->thread();
    if (there != QThread::currentThread() && there && there->isRunning()) {
      // The device and the timer belong to the I/O thread: they go there,
      // with the D, once the calls already posted to it have run.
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
    // Nothing of this transport may hear the device while it goes.
    if (d->device)
      silenceDevice(d->device.get());
    d->writeTimer.stop();
  }

  void TransportManagerQIODevice::moveToIoThread(QThread* thread, std::shared_ptr<QObject> deliveryTarget)
  {
    if (!thread || !deliveryTarget || thread == d->thread())
      return;
    if (d->device && d->device->parent()) {
      Torvik::Trace::error("TransportManagerQIODevice::moveToIoThread # %s # The device has a parent, the transport "
                           "stays on its thread",
                           d->roleName.constData());
      return;
    }
    d->ioThread = thread;
    d->deliveryTarget = deliveryTarget;
    if (!d->forwarder)
      d->forwarder = std::make_unique<D::Forwarder>(*d);
    std::weak_ptr<TransportManagerQIODevice> weak = weak_from_this();
    setEventPoster([weak, deliveryTarget](std::function<void()> task) {
      if (QThread::currentThread() == deliveryTarget->thread()) {
        task();
        return;
      }
      QMetaObject::invokeMethod(
        deliveryTarget.get(),
        [weak, task = std::move(task)]() {
          if (const auto transport = weak.lock())
            task();
        },
        Qt::QueuedConnection);
    });
    d->writeTimer.stop();
    if (d->device)
      d->device->moveToThread(thread);
    // A form that is itself an object (it hears its socket) goes along, as
    // does the status logger, which reads the statistics.
    if (auto* object = dynamic_cast<QObject*>(this))
      object->moveToThread(thread);
    if (d->statusLogger)
      d->statusLogger->moveToThreadPaused(thread);
    d->moveToThread(thread);
    d->homeThread.store(d->thread(), std::memory_order_relaxed);
    // Qt's queue orders the start after everything done here, under a lock
    // the thread checker cannot see; the counter shows it that order too.
    s_ioThreadStarts.fetch_add(1, std::memory_order_release);
    QMetaObject::invokeMethod(
      d.get(),
      [weak]() {
        s_ioThreadStarts.load(std::memory_order_acquire);
        if (const auto transport = weak.lock())
          transport->d->startOnThisThread();
      },
      Qt::QueuedConnection);
  }

  void TransportManagerQIODevice::setDevice(QIODevice* device) { setDevice(std::unique_ptr<QIODevice>(device)); }

  void TransportManagerQIODevice::setDevice(std::unique_ptr<QIODevice> device) { d->installDevice(std::move(device)); }

  QIODevice* TransportManagerQIODevice::device() const { return d->device.get(); }

  void TransportManagerQIODevice::startHandShake()
  {
    setState(STATE_HANDSHAKING);
    if (!d->master)
      d->writeProtocolOffer();
  }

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

  void TransportManagerQIODevice::readDataFromDevice() { d->readDataFromDevice(); }

  void TransportManagerQIODevice::stop() { d->writeTimer.stop(); }

  void TransportManagerQIODevice::startPerformanceLogging(int id, const QMap<int, QByteArray>& streams)
  {
    if (d->performanceLog)
      return;
    static const char* const suffixes[] = {"-round-trip-min",  "-roundtrip-median",  "-round-trip-max",
                                           "-packets-sent",    "-bytes-sent",        "-packets-received",
                                           "-bytes-received"};
    d->loggedStreams.clear();
    QStringList columns;
    for (auto it = streams.constBegin(); it != streams.constEnd(); ++it) {
      d->loggedStreams << it.key();
      for (const char* suffix : suffixes)
        columns << QString::fromUtf8(it.value() + suffix);
    }
    const QString name = QString::asprintf("transport-qio-%.3d", id);
    d->performanceLog = std::make_shared<PerformanceLogWriter>(name, columns);
    Torvik::BGThread::instance()->addTask(d->performanceLog);
  }

  bool TransportManagerQIODevice::adoptTransport(std::shared_ptr<TransportManager> other,
                                                 const QByteArray& handshakePacket)
  {
    auto source = std::dynamic_pointer_cast<TransportManagerQIODevice>(other);
    if (!source || source.get() == this)
      return false;
    if (d->outputOverflow.load()) {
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
        (source->d->deliveryTarget && !source->d->pullToCurrentThread())) {
      Torvik::Trace::error("TransportManagerQIODevice::adoptTransport # %s # The I/O thread has ended, the connection "
                           "cannot be resumed",
                           d->roleName.constData());
      return false;
    }
    D& od = *source->d;
    if (od.device)
      silenceDevice(od.device.get());
    d->handshakeDone = true;
    d->currentHeader = FrameHeader();
    d->expectingHeader = true;
    d->acknowledgementsDue = std::move(od.acknowledgementsDue);
    od.acknowledgementsDue.clear();
    d->lastPingReply = d->shiftedNow();

    setDevice(std::move(od.device));
    if (od.probe)
      d->probe = std::move(od.probe);
    d->probeIdeal = d->probe ? d->probe->idealBacklog() : 0;
    d->probeCredit = 0;
    d->writeBuffers[0].reset(0);

    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    if (!handshakePacket.isEmpty()) {
      if (handshakePacket.size() > d->maxPacketSize) {
        Torvik::Trace::error("TransportManagerQIODevice::D::adoptTransport # too large handshake packet (%d > %d)",
                             int(handshakePacket.size()), d->maxPacketSize);
        return false;
      }
      d->writeBuffers[0].addData(handshakePacket, d->maxPacketSize);
      d->writeBuffers[0].writePackets(d->output, d->maxPacketSize, now, d->statistics);
    }
    for (int s = 1; s < STREAM_COUNT; ++s)
      d->writeBuffers[size_t(s)].resendAll(d->output, now, d->statistics);
    bool resent = true;
    if (!d->flush()) {
      d->writeFailure("resendUnAcknowledgedPackets");
      resent = false;
    }
    if (resent) {
      d->writeTimer.start(D::WRITE_ROUND_MS);
      setState(source->state());
      if (state() == STATE_FAILED && d->device)
        d->device->close();
    }
    od.writeTimer.stop();
    QTimer::singleShot(10, d.get(), [keepAlive = source]() { (void)keepAlive; });
    if (ioThread && resent) {
      const std::shared_ptr<QObject> target = d->deliveryTarget;
      d->ioThread = nullptr;
      moveToIoThread(ioThread, target);
    }
    return true;
  }

  int TransportManagerQIODevice::bytesInWriteStream(int stream) const
  {
    return d->writeBuffers[size_t(stream)].pendingBytes();
  }

  int TransportManagerQIODevice::spaceInWriteStream(int stream)
  {
    return d->bufferSizeLimit - d->writeBuffers[size_t(stream)].pendingBytes();
  }

  void TransportManagerQIODevice::prefetchWriteStream(int stream, int step) const
  {
    if (stream < 0 || stream >= STREAM_COUNT)
      return;
    if (step == 0) {
      // The scalars at the front of the state and the stream's buffer, to
      // be written: a queued message and its wake-up change them. The three
      // hints cover the state's first 128 bytes whatever its alignment.
      const char* const state = reinterpret_cast<const char*>(d.get());
      Torvik::prefetchWrite(state);
      Torvik::prefetchWrite(state + 64);
      Torvik::prefetchWrite(state + 127);
      Torvik::prefetchWrite(&d->writeBuffers[size_t(stream)]);
      return;
    }
    if (step == 1)
      d->writeBuffers[size_t(stream)].prefetch();
  }

  bool TransportManagerQIODevice::addDataToWriteStream(int stream, const QByteArray& data)
  {
    WritePacketBufferQIO& buffer = d->writeBuffers[size_t(stream)];
    if (d->outputOverflow.load(std::memory_order_relaxed))
      return false;
    const int64_t unsent = d->queuedBytes.load(std::memory_order_relaxed) +
                           d->deviceBacklog.load(std::memory_order_relaxed) + data.size();
    if (unsent > d->unsentOutputLimit.load(std::memory_order_relaxed)) {
      // Any thread may queue; the connection fails on its own thread.
      if (!d->overflowPosted.exchange(true))
        QMetaObject::invokeMethod(
          d.get(),
          [raw = d.get(), unsent]() {
            if (!raw->owner)
              return;
            auto keepAlive = raw->owner->weak_from_this().lock();
            raw->failOutputOverflow(unsent, "addDataToWriteStream");
          },
          Qt::QueuedConnection);
      return false;
    }
    const int pending = buffer.pendingBytes();
    const int64_t limit = int64_t(float(d->bufferSizeLimit) * 1.15f);
    // Only the writes past the limit are counted, for the warning's thinning:
    // an atomic increment on every message would cost every fan-out step.
    if (int64_t(pending) + data.size() > limit && d->writeCalls.fetch_add(1) % 200 == 0)
      Torvik::Trace::warning("TransportManagerQIODevice::addDataToWriteStream # %s # Trying to write too eagerly to "
                             "stream %d (%d bytes already, adding %d)",
                             d->roleName.constData(), stream, pending, int(data.size()));
    buffer.addData(data, d->maxPacketSize);
    d->wake();
    return true;
  }

  bool TransportManagerQIODevice::writePendingData()
  {
    if (!d->handshakeDone)
      return true;
    if (!d->owner || !d->device || state() != STATE_CONNECTED) {
      // Nothing runs until a new device or an adoption restarts the timer.
      stop();
      return false;
    }
    // What this round may write at most: the queued bytes with a frame
    // header for every few of them, and the acknowledgements due.
    const int64_t wanted = 2 * d->queuedBytes.load(std::memory_order_relaxed) +
                           int64_t(4 + FrameHeader::SIZE) * int64_t(d->acknowledgementsDue.size()) + 64;
    if (wanted > d->probeCredit || d->device->bytesToWrite() > 0) {
      d->probe->update();
      d->probeCredit = d->probe->writeSpace();
      d->probeIdeal = d->probe->idealBacklog();
    }
    // One clock reading serves the round: its few microseconds do not matter
    // to the ping schedule, and each reading costs every round.
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    const Torvik::TimeStamp shiftedNow = now + d->clockShiftOffset;
    const int acknowledged = d->writeAcknowledgements();
    const int granted = int(std::min<int64_t>(d->probeCredit, SendBacklogProbe::MAX_WRITE_SPACE));
    int budget = granted - d->carry - acknowledged;
    d->addPerformanceRow(now);
    d->sendPingIfDue(shiftedNow);
    if (budget > 0) {
      // Only the streams with bytes queued, lowest first; a message queued
      // meanwhile wakes a round of its own.
      for (uint32_t queued = d->queuedStreams.load(std::memory_order_relaxed); queued != 0; queued &= queued - 1) {
        const int s = std::countr_zero(queued);
        WritePacketBufferQIO& buffer = d->writeBuffers[size_t(s)];
        // A peer that reads but stops acknowledging would otherwise make the
        // frames kept for resending grow without bound; its stream waits.
        if (buffer.unacknowledgedBytes() >= d->bufferSizeLimit)
          continue;
        int limit;
        if (budget > 0)
          limit = budget;
        else if (buffer.preventStarvation() && (now - buffer.lastSend()).secondsD() > 1.0)
          limit = d->maxPacketSize;
        else
          continue;
        budget -= buffer.writePackets(d->output, limit, now, d->statistics);
      }
    }
    d->carry = std::clamp(-budget, -3000, 3000);
    d->probeCredit = std::max<int64_t>(0, d->probeCredit - int64_t(d->output.bufferedBytes()));
    if (d->output.bufferedBytes() > 0 && !d->flush()) {
      d->writeFailure("writePendingData");
      stop();
      return false;
    }
    if (!d->checkUnsentOutput("writePendingData"))
      return false;
    if (!d->probe)
      return false;
    emitSendBacklog(int(1.25 * double(d->probeIdeal)));
    d->statistics.unacknowledgedBytes = d->unacknowledgedBytes;
    if (!d->checkPing(shiftedNow))
      return false;
    d->pauseWhenIdle(shiftedNow);
    return true;
  }

  void TransportManagerQIODevice::setReceiver(int stream, TransportReceiver* receiver)
  {
    d->receivers[size_t(stream)] = receiver;
  }

  TransportReceiver* TransportManagerQIODevice::receiver(int stream) { return d->receivers[size_t(stream)]; }

  int TransportManagerQIODevice::writeRoundPeriod() const
  {
    return d->writeTimer.isActive() ? d->writeTimer.interval() : 0;
  }

  Torvik::TimeStamp TransportManagerQIODevice::currentPeerTime() const
  {
    return d->shiftedNow() + d->peerClockEstimate;
  }

  void TransportManagerQIODevice::getPacketRoundTripHistogram(int stream, RoundTripHistogram& out)
  {
    out = d->writeBuffers[size_t(stream)].roundTrips();
  }

  const TransportStatistics& TransportManagerQIODevice::getTansportStatistics() { return d->statistics; }

  void TransportManagerQIODevice::closeConnection()
  {
    if (d->deliveryTarget && QThread::currentThread() != d->thread()) {
      // The device belongs to the I/O thread: the state changes now, the
      // device closes there.
      setState(STATE_FAILED);
      std::weak_ptr<TransportManagerQIODevice> weak = weak_from_this();
      QMetaObject::invokeMethod(
        d.get(),
        [weak]() {
          if (const auto transport = weak.lock())
            transport->closeConnection();
        },
        Qt::QueuedConnection);
      return;
    }
    if (d->device) {
      d->device->close();
      d->writeTimer.stop();
      setState(STATE_FAILED);
    }
    d->output.clear();
  }

  QByteArray TransportManagerQIODevice::peerAddress() const
  {
    if (!d->peerUrl.isEmpty() && !d->peerUrl.host().isEmpty())
      return d->peerUrl.host().toUtf8();
    {
      std::lock_guard<std::mutex> lock(d->peerMutex);
      if (!d->socketPeer.isEmpty())
        return d->socketPeer;
    }
    if (auto* socket = qobject_cast<QAbstractSocket*>(d->device.get()))
      return socket->peerAddress().toString().toUtf8();
    return QByteArray();
  }

  void TransportManagerQIODevice::setPreventStarvation(int stream, bool on)
  {
    d->writeBuffers[size_t(stream)].setPreventStarvation(on);
  }

  QString TransportManagerQIODevice::errorString() const
  {
    if (!d->errorString.isEmpty())
      return d->errorString;
    if (d->device) {
      const QString text = d->device->errorString();
      if (!text.isEmpty() && text != noDeviceError())
        return text;
    }
    return TransportManager::errorString();
  }

  int TransportManagerQIODevice::currentError() const { return 0; }

  void TransportManagerQIODevice::setUnsentOutputLimit(int64_t bytes) { d->unsentOutputLimit.store(bytes); }

  void TransportManagerQIODevice::setReassemblyLimits(int64_t perStream, int64_t total)
  {
    d->streamHoldLimit = perStream;
    d->connectionHoldBudget = total;
  }

  int64_t TransportManagerQIODevice::reassemblyBytes() const { return d->heldBytes(); }

  int64_t TransportManagerQIODevice::unsentOutputBytes() const
  {
    return d->queuedBytes.load(std::memory_order_relaxed) + d->deviceBacklog.load(std::memory_order_relaxed);
  }
}
