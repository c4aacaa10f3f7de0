// Gestra/NetBridgeServerConnection.cpp - the server side of one bridge connection.
#include <Gestra/touch/NetBridgeServerConnection.hpp>

#include <Gestra/touch/NetBridgeProtocol.hpp>
#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/TouchImageFrame.hpp>
#include <Gestra/touch/TouchImageProvider.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/BinaryStream.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <Geomi/Vector2T.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

namespace Gestra
{
  namespace
  {
    using namespace NetBridgeProtocol;
    using ConnectionClock = std::chrono::steady_clock;
    constexpr auto connectionFpsInterval = std::chrono::milliseconds(2000);
    constexpr int connectionSamplesPerMessage = 10;
    constexpr int connectionIdleLimit = 500;
    constexpr int connectionCameraInfoPasses = 200;

    /// The state of one connection (the connection's private part).
    struct ConnectionState
    {
      std::atomic<int32_t> protocolVersion{0};
      std::atomic<bool> samplesRequested{false};
      NetBridgeServer* server = nullptr;
      std::atomic<bool> imageStreaming{false};
      std::atomic<int32_t> maxImageSize{512};
      std::atomic<int32_t> imageFps{30};
      int64_t lastImageIndex = -1;
      std::optional<ConnectionClock::time_point> lastImageTime;
      Torvik::BinaryData buffer;
      std::set<int32_t> unknownTypes;
      int readTimeoutMs = defaultReadTimeoutMs;
    };
  } // namespace

  class NetBridgeServerConnection::D : public ConnectionState
  {};

  NetBridgeServerConnection::NetBridgeServerConnection(SampleProvider* provider,
                                                       std::unique_ptr<Torvik::BinaryStream> stream,
                                                       NetBridgeServer* server)
    : ServerThread(provider, std::move(stream)), m_d(std::make_unique<D>())
  {
    m_d->server = server;
    if (server)
      m_d->readTimeoutMs = server->readTimeoutMs();
    // A client's requests are small: a count above the cap is refused before
    // anything is allocated, and the connection ends.
    m_d->buffer.setMaxFrameSize(maxClientMessageBytes);
  }

  NetBridgeServerConnection::~NetBridgeServerConnection()
  {
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "NetBridgeServerConnection::~NetBridgeServerConnection");
    stop();
  }

  namespace
  {
    /// The connection's loop and its helpers, over the fields of the
    /// connection and its private part.
    class ConnectionLoop
    {
    public:
      ConnectionLoop(ConnectionState& d, SampleProvider& provider, Torvik::BinaryStream& stream,
                     std::atomic<bool>& running, int64_t& nextSample)
        : d(d), provider(provider), stream(stream), running(running), nextSample(nextSample)
      {
      }

      void sendCameraInfo()
      {
        const Geomi::RectT<float> area = provider.trackingArea();
        d.buffer.rewind();
        d.buffer.writeInt32(MSG_CAMERA_INFO);
        d.buffer.writeInt32(1);
        d.buffer.writeInt32(1);
        d.buffer.writeVector2Float32(area.low);
        d.buffer.writeVector2Float32(area.high);
        d.buffer.write(stream);
      }

      void sendFps()
      {
        float fps = 0.0f;
        {
          Torvik::Guard guard(provider.mutex());
          fps = provider.framesPerSecond();
        }
        d.buffer.rewind();
        d.buffer.writeInt32(MSG_FPS);
        d.buffer.writeFloat32(fps);
        d.buffer.write(stream);
      }

      /// Reads every pending message, then handles them in order. False
      /// when a message could not be read: too large, stalled past the read
      /// time-out, or the stream ended; the connection then ends.
      bool handleInput()
      {
        std::vector<Torvik::BinaryData> copies;
        while (!stream.isHungUp())
        {
          if (!d.buffer.read(stream, d.readTimeoutMs))
          {
            Torvik::Trace::error("Failed to read a packet from the socket.");
            running = false;
            return false;
          }
          copies.push_back(d.buffer);
          if (!stream.isPendingInput(0))
            break;
        }
        for (Torvik::BinaryData& copy : copies)
        {
          copy.rewind();
          while (running && copy.pos() < copy.total())
            handlePacket(copy);
        }
        return true;
      }

      void handlePacket(Torvik::BinaryData& in)
      {
        bool ok = true;
        const int32_t type = in.readInt32(&ok);
        switch (ok ? type : -1)
        {
        case MSG_REQUEST_SAMPLES:
        {
          const int32_t enable = in.readInt32(&ok);
          if (!ok)
            running = false;
          else if (enable != 0)
            d.samplesRequested = true;
          break;
        }
        case MSG_CAMERA_UNUSED_112:
          in.readInt32(&ok);
          if (!ok)
            running = false;
          break;
        case MSG_CAMERA_CALIBRATION:
          ok = readCalibration(in);
          break;
        case MSG_END_OF_STREAM:
          Torvik::Trace::info("Finishing binary stream transmission");
          running = false;
          break;
        case MSG_CAMERA_UNUSED_115:
        case MSG_UNUSED_201:
          break;
        case MSG_UNUSED_200:
          for (int i = 0; i < 100 && ok; ++i)
            in.readInt64(&ok);
          break;
        case MSG_REQUEST_HANDSHAKE:
        {
          if (d.protocolVersion < 2)
            d.protocolVersion = 1;
          Torvik::BinaryData answer;
          writeHandshake(answer, protocolVersion);
          answer.write(stream);
          break;
        }
        case MSG_HANDSHAKE:
          ok = readHandshake(in);
          break;
        case MSG_REQUEST_IMAGES:
          ok = readImageRequest(in);
          break;
        default:
          ok = skipUnknown(in, type);
          break;
        }
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "NetBridgeServerConnection::handlePacket # %d", ok ? 1 : 0);
      }

      bool readCalibration(Torvik::BinaryData& in)
      {
        bool ok = true;
        const int32_t version = in.readInt32(&ok);
        if (ok && version > 1)
          in.readInt32(&ok);
        if (ok)
          in.readInt32(&ok);
        for (int i = 0; i < 9 && ok; ++i)
          in.readVector2Float32(&ok);
        return ok;
      }

      bool readHandshake(Torvik::BinaryData& in)
      {
        bool ok = true;
        const int32_t length = in.readInt32(&ok);
        if (!ok)
          return false;
        const uint32_t start = in.pos();
        int32_t version = in.readInt32(&ok);
        if (ok)
          Torvik::Trace::info("NetBridgeServerConnection::handleHandshake # Using version %d", version);
        else
          version = 0;
        d.protocolVersion = version;
        in.setPos(static_cast<int>(std::min<int64_t>(int64_t(start) + length, in.total())));
        if (length < 0)
          in.setPos(static_cast<int>(in.total()));
        return ok;
      }

      bool readImageRequest(Torvik::BinaryData& in)
      {
        bool ok = true;
        const int32_t length = in.readInt32(&ok);
        if (!ok)
          return false;
        const int64_t end = int64_t(in.pos()) + length;
        const int32_t enable = in.readInt32(&ok);
        if (!ok)
          return skipTo(in, end, false);
        if (end - int64_t(in.pos()) >= 4)
        {
          const int32_t size = in.readInt32(&ok);
          if (!ok)
            return skipTo(in, end, false);
          d.maxImageSize = std::clamp(size, 64, maxImageSide);
          if (end - int64_t(in.pos()) >= 4)
          {
            const int32_t fps = in.readInt32(&ok);
            if (!ok)
              return skipTo(in, end, false);
            d.imageFps = std::clamp(fps, 1, 120);
          }
        }
        d.imageStreaming = enable != 0;
        Torvik::Trace::info("NetBridgeServerConnection # IR image streaming %s (max %d px, %d fps)",
                            enable != 0 ? "enabled" : "disabled", int(d.maxImageSize), int(d.imageFps));
        return skipTo(in, end, true);
      }

      /// Moves to the end of a packet of declared length (never beyond the message).
      static bool skipTo(Torvik::BinaryData& in, int64_t end, bool result)
      {
        in.setPos(static_cast<int>(std::clamp<int64_t>(end, in.pos(), in.total())));
        return result;
      }

      bool skipUnknown(Torvik::BinaryData& in, int32_t type)
      {
        if (d.unknownTypes.insert(type).second)
          Torvik::Trace::error("NetBridgeServerConnection::handlePacket # Unknown packet type %x", unsigned(type));
        bool ok = true;
        const int32_t length = in.readInt32(&ok);
        if (!ok || length < 0)
        {
          running = false;
          return false;
        }
        in.setPos(static_cast<int>(std::min<int64_t>(int64_t(in.pos()) + length, in.total())));
        return true;
      }

      void sendSamples()
      {
        d.buffer.rewind();
        {
          Torvik::Guard guard(provider.mutex());
          for (int i = 0; i < connectionSamplesPerMessage; ++i)
          {
            if (provider.latestSampleNumber() < nextSample)
              break;
            Sample sample = provider.sample(nextSample++);
            if (sample.isNull())
              break;
            d.buffer.writeInt32(MSG_SAMPLE);
            sample.write(&d.buffer, d.protocolVersion);
          }
        }
        if (d.buffer.pos() > 0)
          d.buffer.write(stream);
      }

      void serveImage()
      {
        TouchImageProvider* hook = d.server ? d.server->imageProvider() : nullptr;
        if (!hook)
          return;
        const auto now = ConnectionClock::now();
        const auto interval = std::chrono::duration<double>(1.0 / std::max<int>(d.imageFps, 1));
        if (d.lastImageTime && now - *d.lastImageTime < interval)
          return;
        TouchImageFrame frame;
        if (!hook->provideImage(d.lastImageIndex, d.maxImageSize, frame))
          return;
        if (frame.width <= 0 || frame.height <= 0 ||
            int64_t(frame.pixels.size()) < int64_t(frame.width) * int64_t(frame.height))
          return;
        d.lastImageIndex = frame.index;
        d.lastImageTime = now;
        d.buffer.rewind();
        writeImage(d.buffer, frame);
        d.buffer.write(stream);
      }

      ConnectionState& d;
      SampleProvider& provider;
      Torvik::BinaryStream& stream;
      std::atomic<bool>& running;
      int64_t& nextSample;
    };
  } // namespace

  void NetBridgeServerConnection::childLoop()
  {
    Torvik::Trace::info("Running NetBridgeServerConnection");
    ConnectionLoop loop(*m_d, *m_provider, *m_stream, m_running, m_nextSample);
    loop.sendCameraInfo();
    loop.sendFps();
    auto lastFpsTime = ConnectionClock::now() - connectionFpsInterval;
    int passes = 0;
    while (m_running)
    {
      if (!m_d->samplesRequested)
      {
        Torvik::Guard guard(m_provider->mutex());
        m_nextSample = m_provider->latestSampleNumber() + 1;
      }
      int idle = 0;
      bool inputBroken = false;
      while (m_running)
      {
        if (ConnectionClock::now() - lastFpsTime >= connectionFpsInterval)
          break;
        if (m_provider->waitForSample(m_nextSample, 20))
          break;
        ++idle;
        if (m_stream->isHungUp() || idle > connectionIdleLimit)
        {
          m_running = false;
          break;
        }
        if (!inputBroken && m_stream->isPendingInput(0))
        {
          if (loop.handleInput())
            idle = 0;
          else
            inputBroken = true;
        }
      }
      if (!m_running)
        break;
      if (m_d->samplesRequested)
        loop.sendSamples();
      if (m_d->imageStreaming)
        loop.serveImage();
      if (ConnectionClock::now() - lastFpsTime > connectionFpsInterval)
      {
        loop.sendFps();
        lastFpsTime = ConnectionClock::now();
      }
      if (m_stream->isPendingInput(0))
        loop.handleInput();
      if (m_stream->isHungUp())
        m_running = false;
      if (++passes % connectionCameraInfoPasses == 0)
        loop.sendCameraInfo();
    }
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "NetBridgeServerConnection::childLoop # EXIT");
    m_stream->close();
  }
} // namespace Gestra
