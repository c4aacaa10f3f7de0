// Tandel/messages/EngineMessagesFlush.hpp - the flush messages (numbers 700 and 701)
// of transport stream 10: a client asks whether everything it sent before has
// been dealt with, and the server answers with the same id.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <cstdint>

namespace Tandel
{
  /// 700, client to server: a flush request.
  class MessageFlush : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// Chosen by the client; copied into the answer.
    uint32_t flushId = 0;
  };

  /// 701, server to client: the answer to the flush request of the same id.
  class MessageFlushResponse : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint32_t flushId = 0;
  };
} // namespace Tandel
