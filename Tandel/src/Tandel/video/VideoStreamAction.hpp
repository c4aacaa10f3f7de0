// Tandel/video/VideoStreamAction.hpp - the video stream messages as actions of
// a `VideoStreamHandler`, and the registry that reads a chunk of stream 6
// into them.
//
// Each message type 600 to 604 has one action class; performing it calls the
// handler operation of its message with the held message.
#pragma once

#include <Tandel/base/Action.hpp>
#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tandel
{
  class MessageReader;
  class VideoStreamHandler;

  class VideoStreamAction : public Action
  {
  public:
    ~VideoStreamAction() override;

    /// Hands the message to its operation of the handler. Errors are
    /// exceptions; the handler reports them and stops the connection.
    virtual void performOnHandler(VideoStreamHandler& handler) = 0;
  };

#define TANDEL_VIDEO_STREAM_ACTION(ActionName, MessageName)                                                            \
  class ActionName : public ActionT<MessageName, VideoStreamAction>                                                    \
  {                                                                                                                    \
  public:                                                                                                              \
    using ActionT::ActionT;                                                                                            \
    void performOnHandler(VideoStreamHandler& handler) override;                                                       \
  };

  TANDEL_VIDEO_STREAM_ACTION(ActionVideoStreamStart, MessageVideoStreamStart)
  TANDEL_VIDEO_STREAM_ACTION(ActionVideoStreamStop, MessageVideoStreamStop)
  TANDEL_VIDEO_STREAM_ACTION(ActionVideoStreamPacket, MessageVideoStreamPacket)
  TANDEL_VIDEO_STREAM_ACTION(ActionVideoStreamRequestFrame, MessageVideoStreamRequestFrame)
  TANDEL_VIDEO_STREAM_ACTION(ActionVideoStreamException, MessageVideoStreamException)

#undef TANDEL_VIDEO_STREAM_ACTION

  /// One per handler; keyed by message type, never changed after the
  /// handler's construction.
  class VideoStreamActionFactory : public ObjectFactoryT<uint32_t, VideoStreamAction>
  {
  public:
    using ActionList = std::vector<std::shared_ptr<VideoStreamAction>>;

    /// Registers `T` for the message type; false, changing nothing, when the
    /// type or the class is registered already.
    template <typename T>
    bool addFactory(MessageType type)
    {
      return registerType<T>(uint32_t(type));
    }

    /// Reads every message left in `reader` into a new action appended to
    /// `actions`. A type without a class logs "ActionFactory::addActionsToList
    /// # Missing factory %d (%s) at %u after %d (%d)" and throws
    /// std::invalid_argument "ActionFactory::addActionsToList # Missing
    /// factory"; a message that does not read throws its reader's error.
    /// Either way the actions read before the failure stay in `actions`.
    void addActionsToList(MessageReader& reader, ActionList& actions) const;
  };

  /// Registers the five action classes in the order 600, 601, 602, 603, 604.
  void registerVideoStreamActions(VideoStreamActionFactory& factory);
} // namespace Tandel
