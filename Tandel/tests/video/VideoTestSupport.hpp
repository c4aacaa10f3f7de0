// VideoTestSupport.hpp - what the video stream tests share: two transports
// connected over 127.0.0.1, a recording document-level video object and a
// handler over it whose host is a table of wire ids.
#pragma once

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/video/VideoStreamCreator.hpp>
#include <Tandel/video/VideoStreamException.hpp>
#include <Tandel/video/VideoStreamHandlerImpl.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportReceiver.hpp>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace VideoTest
{
  /// Two real TCP transports on 127.0.0.1, connected to each other.
  struct TcpPair
  {
    TcpPair()
    {
      TestSupport::LoopbackListener::listen(listener);
      auto a = std::make_shared<Brisko::TransportManagerTCP>("video-test-a", false);
      auto b = std::make_shared<Brisko::TransportManagerTCP>("video-test-b", true);
      a->init(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.serverPort())));
      if (TestSupport::waitUntil([&] { return listener.hasPendingConnections(); }))
      {
        std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
        socket->setParent(nullptr);
        b->init(std::move(socket));
      }
      left = a;
      right = b;
    }

    [[nodiscard]] bool connected() const
    {
      return TestSupport::waitUntil([&] {
        return left->state() == Brisko::TransportManager::STATE_CONNECTED &&
               right->state() == Brisko::TransportManager::STATE_CONNECTED;
      });
    }

    QTcpServer listener;
    std::shared_ptr<Brisko::TransportManager> left;
    std::shared_ptr<Brisko::TransportManager> right;
  };

  /// Keeps every message of stream 6, each as its own bytes. One delivery
  /// may hold several messages: they are split by their layout.
  struct RawChunks : Brisko::TransportReceiver
  {
    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream != 6)
        return;
      const Wendrel::BundleCore bundle(data);
      Tandel::MessageReader reader(bundle, nullptr, 30200);
      while (!reader.atEnd())
      {
        const uint32_t start = reader.pos();
        const uint32_t type = uint32_t(reader.readMessageType());
        QByteArray bytes;
        (void)reader.readValue<uint32_t>();
        reader.readString(bytes, 100);
        (void)reader.readValue<uint32_t>();
        if (type == 600 || type == 602)
          reader.read(bytes);
        else if (type == 604)
        {
          (void)reader.readValue<uint32_t>();
          (void)reader.readValue<uint32_t>();
          reader.read(bytes);
        }
        // A deep copy: the delivered bytes are valid only during the call.
        chunks.emplace_back(data.constData() + start,
                            int(std::min<uint64_t>(reader.pos(), uint64_t(data.size())) - start));
      }
    }
    std::vector<QByteArray> chunks;
  };

  /// The type and the common fields of the one message a chunk holds.
  struct Head
  {
    uint32_t type = 0;
    uint32_t documentWireId = 0;
    QByteArray nodeId;
    uint32_t frameId = 0;
  };

  inline Head readHead(const QByteArray& chunk)
  {
    const Wendrel::BundleCore bundle(chunk);
    Tandel::MessageReader reader(bundle, nullptr, 30200);
    Head head;
    head.type = uint32_t(reader.readMessageType());
    head.documentWireId = reader.readValue<uint32_t>();
    reader.readString(head.nodeId, 100);
    head.frameId = reader.readValue<uint32_t>();
    return head;
  }

  /// One message as a chunk of its own.
  inline QByteArray chunkOf(const Tandel::MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    Tandel::MessageWriter writer(bundle, nullptr, 30200);
    message.write(writer);
    return bundle.packet();
  }

  /// One call that reached the document-level object.
  struct Call
  {
    QByteArray kind;
    QByteArray nodeId;
    QByteArray data;
    uint32_t frameId = 0;
    Tandel::VideoStreamErrorSeverity severity = Tandel::VideoStreamErrorSeverity::FrameError;
    QString text;
  };

  /// Records what the handler forwards; a node id "throw" makes the call throw.
  struct RecordingStreams
  {
    void processVideoStreamStart(const QByteArray& nodeId, const QByteArray& streamInfo)
    {
      record(call("start", nodeId, streamInfo, 0));
    }
    void processVideoStreamStop(const QByteArray& nodeId) { record(call("stop", nodeId, {}, 0)); }
    void processVideoStreamPacket(const QByteArray& nodeId, const QByteArray& data, uint32_t frameId)
    {
      record(call("packet", nodeId, data, frameId));
    }
    void processVideoStreamRequestFrame(const QByteArray& nodeId, uint32_t frameId)
    {
      record(call("request", nodeId, {}, frameId));
    }
    bool processVideoStreamException(const QByteArray& nodeId, const Tandel::VideoStreamException& error)
    {
      Call c = call("exception", nodeId, {}, error.frameId());
      c.severity = error.severity();
      c.text = error.message();
      record(std::move(c));
      return true;
    }
    static Call call(const QByteArray& kind, const QByteArray& nodeId, const QByteArray& data, uint32_t frameId)
    {
      Call c;
      c.kind = kind;
      c.nodeId = nodeId;
      c.data = data;
      c.frameId = frameId;
      return c;
    }
    void record(Call call)
    {
      if (call.nodeId == "throw")
        throw std::runtime_error("thrown by " + call.kind.toStdString());
      calls.push_back(std::move(call));
    }
    std::vector<Call> calls;
  };

  struct RecordingConnection
  {
    void stopAfterError(const QString& text) { stops.append(text); }
    QStringList stops;
  };

  /// A handler whose host is `documents`; `hostLookups` counts the asks.
  class RecordingHandler final : public Tandel::VideoStreamHandlerImpl<RecordingStreams, RecordingConnection>
  {
  public:
    RecordingHandler(RecordingConnection* connection, std::shared_ptr<Brisko::TransportManager> transport)
      : VideoStreamHandlerImpl(connection, std::move(transport), 30200, 77)
    {
    }

    std::map<uint32_t, std::shared_ptr<RecordingStreams>> documents;
    int hostLookups = 0;

  protected:
    std::shared_ptr<RecordingStreams> requestVideoStreamsFromHost(uint32_t wireId) override
    {
      ++hostLookups;
      auto it = documents.find(wireId);
      return it == documents.end() ? nullptr : it->second;
    }
  };

  /// The message of type `M` that `bytes` (type word first) hold.
  template <typename M>
  M parseMessage(const QByteArray& bytes)
  {
    const Wendrel::BundleCore bundle(bytes);
    Tandel::MessageReader reader(bundle, nullptr, 30200);
    M message;
    if (uint32_t(reader.readMessageType()) != uint32_t(message.messageType()))
      throw std::runtime_error("another message type");
    message.read(reader);
    return message;
  }

  /// A planar 4:2:0 frame that owns its planes: luma 16 + 2 (n mod 100),
  /// chroma neutral, so that each decoded frame names itself (within 2).
  class NumberedFrame : public Torvik::VideoImage
  {
  public:
    NumberedFrame(int width, int height, int number)
    {
      if (!allocateMemory(Torvik::FORMAT_YUV_420P, width, height))
        throw std::runtime_error("frame not allocated");
      for (int plane = 0; plane < 3; ++plane)
      {
        const auto size = planeSize(Torvik::FORMAT_YUV_420P, width, height, plane);
        for (int row = 0; row < size.y; ++row)
          std::memset(m_planes[plane].line(row), plane == 0 ? lumaOf(number) : 128, size_t(size.x));
      }
    }
    ~NumberedFrame() { freeMemory(); }
    NumberedFrame(const NumberedFrame&) = delete;
    NumberedFrame& operator=(const NumberedFrame&) = delete;

    static int lumaOf(int number) { return 16 + 2 * (number % 100); }
  };

  inline std::shared_ptr<Torvik::VideoImage> numberedFrame(int width, int height, int number)
  {
    return std::make_shared<NumberedFrame>(width, height, number);
  }

  inline double meanLuma(const Torvik::VideoImage& image)
  {
    double sum = 0;
    for (int row = 0; row < image.height(); ++row)
      for (int x = 0; x < image.width(); ++x)
        sum += image.m_planes[0].line(row)[x];
    return sum / (double(image.width()) * double(image.height()));
  }

  /// The number a decoded frame names; -1 when its luma is no frame's.
  inline int frameNumber(const Torvik::VideoImage& image)
  {
    const double luma = meanLuma(image);
    for (int n = 0; n < 100; ++n)
      if (luma > NumberedFrame::lumaOf(n) - 1.0 && luma < NumberedFrame::lumaOf(n) + 1.0)
        return n;
    return -1;
  }

  /// The application's side of a streamed item: answers every frame request
  /// with the next numbered frame at the current size, or an empty pointer
  /// while `produceEmpty` is set. Any thread may read the counts.
  class TestCreator : public Tandel::VideoStreamCreator
  {
  public:
    bool start() override
    {
      std::lock_guard lock(mutex);
      ++starts;
      return true;
    }
    Async::Future<std::shared_ptr<Torvik::VideoImage>> requestFrame() override
    {
      std::lock_guard lock(mutex);
      ++requests;
      if (produceEmpty)
        return Async::makeFuture(std::shared_ptr<Torvik::VideoImage>());
      return Async::makeFuture(numberedFrame(width, height, nextNumber++));
    }
    void stop() override
    {
      std::lock_guard lock(mutex);
      ++stops;
    }
    void stopWithException(const Tandel::VideoStreamException& error) override
    {
      std::lock_guard lock(mutex);
      errors.append(error.message());
    }
    QByteArray streamInfo() override { return info; }

    std::mutex mutex;
    int starts = 0;
    int requests = 0;
    int stops = 0;
    QStringList errors;
    int width = 640;
    int height = 480;
    int nextNumber = 0;
    bool produceEmpty = false;
    QByteArray info = "creator info";
  };
} // namespace VideoTest
