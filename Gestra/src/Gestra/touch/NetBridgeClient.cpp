// Gestra/NetBridgeClient.cpp - the client side of the network bridge.
#include <Gestra/touch/NetBridgeClient.hpp>

#include <Gestra/touch/IdRemapper.hpp>
#include <Gestra/touch/NetBridgeProtocol.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/TouchImageFrame.hpp>
#include <Gestra/touch/TrackingSource.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/WatchDog.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QString>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <set>
#include <stdexcept>

namespace Gestra
{
  namespace
  {
    /// A failure that ends the current connection; its text is logged.
    class NetBridgeClientError : public std::runtime_error
    {
    public:
      using std::runtime_error::runtime_error;
    };

    [[noreturn]] void netBridgeFail(const QString& text) { throw NetBridgeClientError(text.toStdString()); }
  } // namespace

  class NetBridgeClient::D
  {
  public:
    explicit D(NetBridgeClient& owner) : owner(owner) {}

    Error doConnection(bool handshake);
    Error handleConnection(bool handshake);
    void sendMessages();
    void readMessages();
    void decodePacket();
    void decodeHandshake();
    void decodeSample();
    void decodeCameraInfo();
    void decodeImage();
    void addSendPacket(const Torvik::BinaryData& packet);

    NetBridgeClient& owner;
    mutable Torvik::Mutex sampleMutex;
    Torvik::Condition sampleCondition;
    SampleData samples[2];
    int64_t latestReadySample = -1;
    bool resetIdRemapper = false;
    QString server;
    int port = NetBridgeProtocol::defaultPort;
    int sampleTimeout = 50;
    std::atomic<int> serverProtocolVersion{0};
    std::atomic<int> clientProtocolVersion{NetBridgeProtocol::protocolVersion};
    std::atomic<bool> running{true};
    IdRemapper idRemapper;
    std::atomic<ConnectionState> state{STATE_NOT_CONNECTED};
    std::set<int32_t> unknownTypes;
    Torvik::Mutex sendMutex;
    std::list<Torvik::BinaryData> sendQueue;
    Geomi::Matrix3T<float> inputTransform;
    std::shared_ptr<Torvik::WatchDog> watchDog;
    /// Replaced by the client thread at each connection; `stop` closes it
    /// through its own reference.
    Torvik::Mutex socketMutex;
    std::shared_ptr<Torvik::TCPSocket> socket;
    mutable Torvik::Mutex cameraMutex;
    Geomi::RectT<float> cameraArea;
    Torvik::Mutex imageCallbackMutex;
    std::function<void(const TouchImageFrame&)> imageCallback;
    std::atomic<bool> imagesRequested{false};
    std::atomic<int> maxImageSize{512};
    std::atomic<int> imageFps{30};
    int lastConnectError = 0;
    std::atomic<int> readTimeoutMs{NetBridgeProtocol::defaultReadTimeoutMs};
    /// The message being read and decoded, on the client thread only.
    Torvik::BinaryData buffer;
    bool started = false;
  };

  NetBridgeClient::NetBridgeClient()
    : Torvik::Thread(QStringLiteral("NetBridgeClient")), m_d(std::make_unique<D>(*this))
  {
    // A server's messages hold at most ten samples or one image of the
    // largest size; a larger count is refused before anything is allocated.
    m_d->buffer.setMaxFrameSize(NetBridgeProtocol::maxServerMessageBytes);
  }

  NetBridgeClient::~NetBridgeClient() { stop(); }

  bool NetBridgeClient::init(const Torvik::ChunkT<Torvik::Variant>& config)
  {
    m_d->server = config.get(QStringLiteral("server"), QStringLiteral("host")).getString();
    m_d->port = config.get(QStringLiteral("port")).getInt(NetBridgeProtocol::defaultPort);
    m_d->sampleTimeout = config.get(QStringLiteral("sample-timeout")).getInt(50);
    m_d->clientProtocolVersion =
      config.get(QStringLiteral("client-version")).getInt(NetBridgeProtocol::protocolVersion);
    m_d->inputTransform = TrackingSource::parseInputTransform(config);
    if (m_d->server.isEmpty())
    {
      Torvik::Trace::error("NetBridgeClient # Empty server");
      return false;
    }
    if (Torvik::WatchDog::isEnabled())
      m_d->watchDog = Torvik::WatchDog::instance();
    setName(QStringLiteral("NetBridge %2:%1").arg(m_d->port).arg(m_d->server));
    m_d->started = true;
    run();
    return true;
  }

  void NetBridgeClient::stop()
  {
    if (!m_d->started || !isRunning())
      return;
    m_d->running = false;
    std::shared_ptr<Torvik::TCPSocket> socket;
    {
      Torvik::Guard guard(m_d->socketMutex);
      socket = m_d->socket;
    }
    if (socket)
      socket->close();
    {
      Torvik::Guard guard(m_d->sampleMutex);
      m_d->sampleCondition.wakeAll();
    }
    waitEnd(0);
  }

  NetBridgeClient::SampleResult NetBridgeClient::grabSample(int64_t& lastSample, SampleData& out, unsigned& timeoutMs,
                                                            bool repeatLatest)
  {
    Torvik::Guard guard(m_d->sampleMutex);
    while (m_d->running && (m_d->latestReadySample < 0 || m_d->latestReadySample <= lastSample) && timeoutMs > 0)
    {
      uint32_t left = timeoutMs;
      m_d->sampleCondition.wait2(m_d->sampleMutex, left);
      timeoutMs = left;
    }
    const int64_t n = m_d->latestReadySample;
    SampleResult result = SAMPLE_NONE;
    if (n >= 0 && n > lastSample)
      result = SAMPLE_NEW;
    else if (repeatLatest && n >= 0)
      result = SAMPLE_REPEATED;
    else
    {
      m_d->resetIdRemapper = true;
      return SAMPLE_NONE;
    }
    lastSample = n;
    out.merge(m_d->samples[n % 2]);
    return result;
  }

  int64_t NetBridgeClient::latestReadySample() const
  {
    Torvik::Guard guard(m_d->sampleMutex);
    return m_d->latestReadySample;
  }

  bool NetBridgeClient::isConnected() const
  {
    const ConnectionState s = m_d->state;
    return s == STATE_CONNECTED || s == STATE_RECEIVING;
  }

  bool NetBridgeClient::isReceivingSamples() const { return m_d->state == STATE_RECEIVING && m_d->running; }
  NetBridgeClient::ConnectionState NetBridgeClient::state() const { return m_d->state; }

  Geomi::RectT<float> NetBridgeClient::trackingArea() const
  {
    Geomi::RectT<float> area;
    {
      Torvik::Guard guard(m_d->cameraMutex);
      area = m_d->cameraArea;
    }
    // The corners of the empty area (0, 0)-(-1, -1) would span a real square.
    if (area.isEmpty())
      return area;
    const Geomi::Vector2T<float> corners[] = {
      {area.low.x, area.low.y}, {area.low.x, area.high.y}, {area.high.x, area.low.y}, {area.high.x, area.high.y}};
    Geomi::RectT<float> result;
    for (const auto& corner : corners)
      result.expand(m_d->inputTransform.mapProjective(corner));
    return result;
  }

  void NetBridgeClient::requestImages(bool enable, int maxSize, int fps)
  {
    m_d->imagesRequested = enable;
    m_d->maxImageSize = maxSize;
    m_d->imageFps = fps;
    if (isConnected() && m_d->serverProtocolVersion >= 1)
    {
      Torvik::BinaryData packet;
      NetBridgeProtocol::writeRequestImages(packet, enable, maxSize, fps);
      m_d->addSendPacket(packet);
    }
  }

  void NetBridgeClient::setImageCallback(std::function<void(const TouchImageFrame&)> callback)
  {
    Torvik::Guard guard(m_d->imageCallbackMutex);
    m_d->imageCallback = std::move(callback);
  }

  QString NetBridgeClient::server() const { return m_d->server; }
  int NetBridgeClient::port() const { return m_d->port; }
  int NetBridgeClient::sampleTimeout() const { return m_d->sampleTimeout; }
  int NetBridgeClient::clientProtocolVersion() const { return m_d->clientProtocolVersion; }
  void NetBridgeClient::setClientProtocolVersion(int version) { m_d->clientProtocolVersion = version; }
  int NetBridgeClient::readTimeoutMs() const { return m_d->readTimeoutMs; }
  void NetBridgeClient::setReadTimeoutMs(int milliseconds) { m_d->readTimeoutMs = milliseconds; }

  void NetBridgeClient::childLoop()
  {
    while (m_d->running)
    {
      if (m_d->doConnection(true) == ERROR_NO_HANDSHAKE && m_d->running)
      {
        Torvik::Trace::info(
          "NetBridgeClient::doConnection # NetBridgeServerConnection seems to be using protocol version 0");
        m_d->doConnection(false);
      }
      for (int i = 0; i < 10 && m_d->running; ++i)
        Torvik::Sleep::sleepMs(500);
    }
  }

  NetBridgeClient::Error NetBridgeClient::D::doConnection(bool handshake)
  {
    auto current = std::make_shared<Torvik::TCPSocket>();
    {
      Torvik::Guard guard(socketMutex);
      socket = current;
    }
    // `stop` may have closed the previous socket just before it was replaced.
    if (!running)
      return ERROR_NONE;
    const QByteArray host = server.toUtf8();
    const int code = current->open(host.constData(), port);
    if (code != 0)
    {
      if (code != lastConnectError)
      {
        Torvik::Trace::error("%s # Could not connect to %s:%d (%s)", "NetBridgeClient::doConnection", host.constData(),
                             port, std::strerror(code));
        lastConnectError = code;
      }
      return ERROR_CONNECTION;
    }
    lastConnectError = 0;
    current->setNoDelay(true);
    Torvik::Trace::info("NetBridgeClient # Connected to %s:%d", host.constData(), port);
    {
      Torvik::Guard guard(sampleMutex);
      idRemapper.reset();
      resetIdRemapper = false;
    }
    serverProtocolVersion = 0;
    state = STATE_CONNECTED;
    {
      Torvik::Guard guard(sendMutex);
      sendQueue.clear();
    }

    Error result = ERROR_CONNECTION;
    Torvik::BinaryData first;
    if (handshake)
    {
      first.writeInt32(NetBridgeProtocol::MSG_REQUEST_HANDSHAKE);
      if (!first.write(*current))
        Torvik::Trace::error("%s # failed to write MSG_REQUEST_HANDSHAKE", "NetBridgeClient::doConnection");
      else
        result = handleConnection(true);
    }
    else
    {
      NetBridgeProtocol::writeRequestSamples(first, 1);
      if (!first.write(*current))
        Torvik::Trace::error("%s # failed to write MSG_REQUEST_SAMPLES", "NetBridgeClient::doConnection");
      else
      {
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "%s # requested samples", "NetBridgeClient::doConnection");
        result = handleConnection(false);
      }
    }
    current->close();
    {
      Torvik::Guard guard(sampleMutex);
      state = result == ERROR_NONE ? STATE_STOPPED : STATE_DISCONNECTED;
      sampleCondition.wakeAll();
    }
    if (watchDog)
      watchDog->forgetHost(&owner);
    return result;
  }

  NetBridgeClient::Error NetBridgeClient::D::handleConnection(bool handshake)
  {
    try
    {
      while (running)
      {
        if (watchDog)
          watchDog->hostIsAlive(&owner, QByteArrayLiteral("Gestra::NetBridgeClient::doConnection"));
        sendMessages();
        readMessages();
      }
    }
    catch (const std::exception& error)
    {
      if (!running)
        return ERROR_NONE;
      Torvik::Trace::error("NetBridgeClient: %s", error.what());
      return handshake && serverProtocolVersion == 0 ? ERROR_NO_HANDSHAKE : ERROR_CONNECTION;
    }
    return ERROR_NONE;
  }

  void NetBridgeClient::D::addSendPacket(const Torvik::BinaryData& packet)
  {
    Torvik::Guard guard(sendMutex);
    sendQueue.push_back(packet);
  }

  void NetBridgeClient::D::sendMessages()
  {
    std::list<Torvik::BinaryData> taken;
    {
      Torvik::Guard guard(sendMutex);
      taken.swap(sendQueue);
    }
    std::shared_ptr<Torvik::TCPSocket> current;
    {
      Torvik::Guard guard(socketMutex);
      current = socket;
    }
    for (const Torvik::BinaryData& packet : taken)
    {
      if (!packet.write(*current))
      {
        int32_t type = 0;
        if (packet.pos() >= 8)
          std::memcpy(&type, packet.data() + 4, 4);
        netBridgeFail(
          QStringLiteral("Network bridge packet write failed, code: %1, len: %2").arg(type).arg(packet.pos()));
      }
    }
  }

  void NetBridgeClient::D::readMessages()
  {
    std::shared_ptr<Torvik::TCPSocket> current;
    {
      Torvik::Guard guard(socketMutex);
      current = socket;
    }
    errno = 0;
    const int timeout = readTimeoutMs;
    if (!buffer.read(*current, timeout))
    {
      if (!running)
        return;
      const int code = errno;
      if (code == EINTR)
        return;
      if (code != 0 && code != EAGAIN && code != ETIMEDOUT)
      {
        Torvik::Trace::error("%s # socket read failed (%d %s)", "NetBridgeClient::readMessages", code,
                             std::strerror(code));
        netBridgeFail(QStringLiteral("Socket error"));
      }
      if (!current->isOpen())
        netBridgeFail(QStringLiteral("Socket error"));
      Torvik::Trace::error("%s # socket read timed out (%g seconds)", "NetBridgeClient::readMessages",
                           timeout / 1000.0);
      netBridgeFail(QStringLiteral("Timed out"));
    }
    while (buffer.pos() < buffer.total() && running)
      decodePacket();
  }

  void NetBridgeClient::D::decodePacket()
  {
    using namespace NetBridgeProtocol;
    bool ok = true;
    const int32_t type = buffer.readInt32(&ok);
    if (!ok)
      netBridgeFail(QStringLiteral("Parse error"));
    switch (type)
    {
    case MSG_FPS:
      buffer.readFloat32(&ok);
      if (!ok)
        netBridgeFail(QStringLiteral("Failed to parse FPS"));
      break;
    case MSG_SAMPLE:
      decodeSample();
      break;
    case MSG_CAMERA_INFO:
      decodeCameraInfo();
      break;
    case MSG_IMAGE:
      decodeImage();
      break;
    case MSG_SAVE_SUCCESS:
      break;
    case MSG_HANDSHAKE:
      decodeHandshake();
      break;
    default:
    {
      if (unknownTypes.insert(type).second)
        Torvik::Trace::warning("NetBridgeClient::decodePacket # Unknown packet type %x at %d of %d", unsigned(type),
                               int(buffer.pos()), int(buffer.total()));
      const int32_t length = buffer.readInt32(&ok);
      if (ok)
        buffer.setPos(static_cast<int>(std::clamp<int64_t>(int64_t(buffer.pos()) + length, 0, buffer.total())));
      else
        buffer.setPos(static_cast<int>(buffer.total()));
      break;
    }
    }
  }

  void NetBridgeClient::D::decodeHandshake()
  {
    bool ok = true;
    const int32_t length = buffer.readInt32(&ok);
    const uint32_t start = buffer.pos();
    const int32_t version = ok ? buffer.readInt32(&ok) : 0;
    if (!ok)
      netBridgeFail(QStringLiteral("Failed to decode handshake"));
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "NetBridgeClient::decodeHandshake # %s:%d - Using version %d",
                         server.toUtf8().constData(), port, version);
    serverProtocolVersion = version;
    if (version > 0)
    {
      Torvik::BinaryData packet;
      NetBridgeProtocol::writeHandshake(packet, clientProtocolVersion);
      addSendPacket(packet);
      packet.rewind();
      NetBridgeProtocol::writeRequestSamples(packet, 1);
      addSendPacket(packet);
      if (imagesRequested)
      {
        packet.rewind();
        NetBridgeProtocol::writeRequestImages(packet, true, maxImageSize, imageFps);
        addSendPacket(packet);
      }
    }
    buffer.setPos(static_cast<int>(std::clamp<int64_t>(int64_t(start) + length, start, buffer.total())));
  }

  void NetBridgeClient::D::decodeSample()
  {
    int64_t n = 0;
    {
      Torvik::Guard guard(sampleMutex);
      n = latestReadySample;
    }
    // The consumer reads only samples[n % 2]; the other buffer is ours until
    // the number moves on under the lock.
    SampleData& target = samples[(n + 1) % 2];
    target.clear(0);
    if (!target.load(&buffer, n >= 0 ? &samples[n % 2] : nullptr))
      netBridgeFail(QStringLiteral("Failed to decode sample"));
    target.transform(inputTransform);
    Torvik::Guard guard(sampleMutex);
    if (resetIdRemapper)
    {
      idRemapper.reset();
      resetIdRemapper = false;
    }
    idRemapper.prepare();
    target.remap(idRemapper);
    idRemapper.removeUnseen();
    // Receiving before the consumer is woken, so that one who has the
    // sample also sees the state.
    state = STATE_RECEIVING;
    ++latestReadySample;
    sampleCondition.wakeAll();
  }

  void NetBridgeClient::D::decodeCameraInfo()
  {
    bool ok = true;
    buffer.readInt32(&ok);
    const int32_t count = ok ? buffer.readInt32(&ok) : 0;
    Geomi::RectT<float> area;
    for (int32_t i = 0; ok && i < count; ++i)
    {
      const auto low = buffer.readVector2Float32(&ok);
      const auto high = ok ? buffer.readVector2Float32(&ok) : low;
      if (ok)
      {
        area.expand(low);
        area.expand(high);
      }
    }
    ok = ok && count >= 0;
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "camera info decoded %d", ok ? 1 : 0);
    if (!ok)
      netBridgeFail(QStringLiteral("Failed to decode camera info"));
    Torvik::Guard guard(cameraMutex);
    cameraArea = area;
  }

  void NetBridgeClient::D::decodeImage()
  {
    bool ok = true;
    TouchImageFrame frame;
    frame.index = buffer.readInt32(&ok);
    if (!ok)
      netBridgeFail(QStringLiteral("Failed to decode camera image (index)"));
    if (!buffer.readBlob(frame.transform.data(), 36))
      netBridgeFail(QStringLiteral("Failed to decode camera image (transformation)"));
    frame.width = buffer.readInt32(&ok);
    if (!ok)
      netBridgeFail(QStringLiteral("Failed to decode camera image (width)"));
    frame.height = buffer.readInt32(&ok);
    if (!ok)
      netBridgeFail(QStringLiteral("Failed to decode camera image (height)"));
    void* bytes = nullptr;
    const int count = buffer.readBlobPtr(bytes);
    if (count <= 0)
      netBridgeFail(QStringLiteral("Failed to decode camera image (image data)"));
    std::function<void(const TouchImageFrame&)> callback;
    {
      Torvik::Guard guard(imageCallbackMutex);
      callback = imageCallback;
    }
    if (!callback)
      return;
    if (frame.width <= 0 || frame.height <= 0 || int64_t(count) < int64_t(frame.width) * int64_t(frame.height))
      netBridgeFail(QStringLiteral("Camera image size does not match payload"));
    const auto* first = static_cast<const uint8_t*>(bytes);
    frame.pixels.assign(first, first + size_t(frame.width) * size_t(frame.height));
    callback(frame);
  }
} // namespace Gestra
