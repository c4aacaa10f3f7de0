/*
 * Turns a received chunk into a list of actions, each of which later hands its message to one
 * handler operation. For every message the factory reads the type, creates the matching action and
 * lets it read its own fields, which leaves the reader at the next type. Reading and performing
 * are separate steps, so nothing reaches the handler while the chunk is being parsed.
 */
#include <Tandel/video/VideoStreamAction.hpp>

#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Torvik/log/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  VideoStreamAction::~VideoStreamAction() = default;

  void VideoStreamActionFactory::addActionsToList(MessageReader& reader, ActionList& actions) const
  {
    uint32_t previousType = 0;
    int count = 0;
    while (!reader.atEnd())
    {
      // Taken before the type is read, so that the log names where the unknown message begins.
      const uint32_t position = reader.pos();
      const MessageType type = reader.readMessageType();
      std::unique_ptr<VideoStreamAction> action = create(uint32_t(type));
      if (!action)
      {
        // With types 600, 602 and then an unregistered 999, the log gives 602 as the previous type
        // and a count of 2.
        Torvik::Trace::error("ActionFactory::addActionsToList # Missing factory %d (%s) at %u after %d (%d)", int(type),
                             messageTypeName(type), position, int(previousType), count);
        throw std::invalid_argument("ActionFactory::addActionsToList # Missing factory");
      }
      action->read(reader);
      // Appended only after `read()` returned, so a partly read action never enters the list.
      actions.push_back(std::move(action));
      previousType = uint32_t(type);
      ++count;
    }
  }

  void registerVideoStreamActions(VideoStreamActionFactory& factory)
  {
    // A type left out here makes `addActionsToList()` throw as soon as a message of that type
    // arrives.
    factory.addFactory<ActionVideoStreamStart>(MESSAGE_VIDEO_STREAM_START);
    factory.addFactory<ActionVideoStreamStop>(MESSAGE_VIDEO_STREAM_STOP);
    factory.addFactory<ActionVideoStreamPacket>(MESSAGE_VIDEO_STREAM_PACKET);
    factory.addFactory<ActionVideoStreamRequestFrame>(MESSAGE_VIDEO_STREAM_REQUEST_FRAME);
    factory.addFactory<ActionVideoStreamException>(MESSAGE_VIDEO_STREAM_EXCEPTION);
  }

  void ActionVideoStreamStart::performOnHandler(VideoStreamHandler& handler)
  {
    handler.handleVideoStreamStart(m_message);
  }

  void ActionVideoStreamStop::performOnHandler(VideoStreamHandler& handler)
  {
    handler.handleVideoStreamStop(m_message);
  }

  void ActionVideoStreamPacket::performOnHandler(VideoStreamHandler& handler)
  {
    handler.handleVideoStreamPacket(m_message);
  }

  void ActionVideoStreamRequestFrame::performOnHandler(VideoStreamHandler& handler)
  {
    handler.handleVideoStreamRequestFrame(m_message);
  }

  void ActionVideoStreamException::performOnHandler(VideoStreamHandler& handler)
  {
    handler.handleVideoStreamException(m_message);
  }
} // namespace Tandel
