// Tandel/messages/MessageObject.hpp - the base of every engine wire message.
#pragma once

#include <cstdint>

namespace Tandel
{
  class MessageReader;
  class MessageWriter;

  /// One message that two engine ends exchange on a transport stream. It
  /// holds no data itself; subclasses hold the fields of their body.
  ///
  /// Every live message object is counted process-wide (any thread), so that
  /// leaks of messages show in diagnostics.
  class MessageObject
  {
  public:
    MessageObject();
    MessageObject(const MessageObject&);
    MessageObject(MessageObject&&) noexcept;
    // Assignment keeps the number of objects.
    MessageObject& operator=(const MessageObject&) = default;
    MessageObject& operator=(MessageObject&&) noexcept = default;
    virtual ~MessageObject();

    /// Reads the body; the reader stands behind the type number, which the
    /// receiver read to choose the message. Failures are exceptions (bytes
    /// missing, a field too long or malformed, a count over its limit); the
    /// message is then unusable.
    virtual void read(MessageReader& reader) = 0;
    /// Writes the type number (`MessageWriter::writeMessageType`) and the
    /// body. A field that cannot be written throws; what was appended before
    /// stays in the bundle.
    virtual void write(MessageWriter& writer) const = 0;

    /// The number of message objects alive in the process.
    static uint32_t totalMessageObjectCount();
  };
} // namespace Tandel
