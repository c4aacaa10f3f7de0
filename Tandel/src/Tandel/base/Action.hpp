// Tandel/base/Action.hpp - an engine message together with what the receiving
// side does with it.
//
// `Action` is the base of every action. A family base (handshake, document
// handler, node sync, video stream; client or server side) derives from it
// and adds the operations that perform the action. `ActionT` joins one
// message class with one family: the concrete action owns the message and
// its wire form is exactly the message's.
#pragma once

#include <utility>

namespace Tandel
{
  class MessageReader;
  class MessageWriter;

  class Action
  {
  public:
    Action() = default;
    Action(const Action&) = default;
    Action& operator=(const Action&) = default;
    virtual ~Action();

    /// Reads the message body; the reader stands behind the type number.
    virtual void read(MessageReader& reader) = 0;
    /// Writes the type number and the body.
    virtual void write(MessageWriter& writer) = 0;
  };

  template <typename Message, typename FamilyBase>
  class ActionT : public FamilyBase
  {
  public:
    ActionT() = default;
    explicit ActionT(Message message) : m_message(std::move(message)) {}

    void read(MessageReader& reader) override { m_message.read(reader); }
    void write(MessageWriter& writer) override { m_message.write(writer); }

    Message& message() { return m_message; }
    const Message& message() const { return m_message; }

  protected:
    Message m_message;
  };
} // namespace Tandel
