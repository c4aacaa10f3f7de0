// Tandel/messages/EngineMessagesDocumentStream.hpp - the node-sync stream messages that
// steer the stream itself: which document the following messages concern
// (220) and the begin and end markers of a whole document (221, 222). The
// layouts are the same in every protocol version this build speaks.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <cstdint>

namespace Tandel
{
  /// 220, both directions: the node-sync messages that follow concern the
  /// document of this wire id, until the next such message.
  class MessageDocumentConnectionActive : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t wireId = 0;
  };

  /// 221, server to client: a whole document follows. No fields.
  class MessageDocumentBegin : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
  };

  /// 222, both directions: the end of a whole document (server to client),
  /// or a marker that the server echoes once everything sent before it has
  /// been applied (client to server). No fields.
  class MessageDocumentEnd : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;
  };
} // namespace Tandel
