// Tandel/video/VideoStreamCreator.hpp - one end of an item's video stream on a
// client, as the engine sees it.
//
// The application implements a creator to stream an item: the engine asks it
// for one frame per frame request of the server. The engine implements it as
// `VideoStreamReceiver` to receive an item that another client streams.
#pragma once

#include <QtCore/QByteArray>

#include <memory>

namespace Async
{
  template <typename T>
  class Future;
}

namespace Torvik
{
  class VideoImage;
}

namespace Tandel
{
  class VideoStreamException;

  class VideoStreamCreator
  {
  public:
    VideoStreamCreator() = default;
    VideoStreamCreator(const VideoStreamCreator&) = delete;
    VideoStreamCreator& operator=(const VideoStreamCreator&) = delete;
    virtual ~VideoStreamCreator();

    /// Called once when the creator is attached; true when it can work.
    virtual bool start() = 0;
    /// The next frame (planar YUV 4:2:0, three planes); an empty pointer
    /// means no frame. Called on the client connection's thread.
    virtual Async::Future<std::shared_ptr<Torvik::VideoImage>> requestFrame() = 0;
    /// The stream ends by this client's decision.
    virtual void stop() = 0;
    /// The stream ends because of the error.
    virtual void stopWithException(const VideoStreamException& error) = 0;
    /// The stream information announced when the stream starts.
    virtual QByteArray streamInfo() = 0;
  };
} // namespace Tandel
