// EngineMessagesFuzz.cpp - libFuzzer target over the readers of every engine
// wire message (handshake, node sync, attributes, vectors, transactions,
// document stream, documents, flush).
//
// The first input byte chooses the protocol version the bundle is read with;
// the rest is one bundle of messages as a stream receiver gets it: a type
// number, the body, the next type number. Readers may refuse the bytes only
// with the refusals of the message layer. Every message that was read must
// write back to bytes that read back whole to messages writing the very same
// bytes again.
#include "EngineFuzzSupport.hpp"
#include "FuzzSupport.hpp"

#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <memory>
#include <vector>

using namespace Tandel;

namespace
{
  const char* const TARGET = "EngineMessagesFuzz";

  const uint32_t versions[] = {ProtocolVersion_3_2_0, ProtocolVersion_3_1_1, ProtocolVersion_3_1_0,
                               ProtocolVersion_3_0_0, ProtocolVersion_1_9_0};

  /// Reads messages from the bundle until its end or the first refusal.
  std::vector<std::unique_ptr<MessageObject>> readAll(const QByteArray& bytes, uint32_t version, bool& whole,
                                                      MessageStatistics* statistics)
  {
    std::vector<std::unique_ptr<MessageObject>> messages;
    const Wendrel::BundleCore bundle(bytes);
    MessageReader reader(bundle, statistics, version);
    whole = ZorvFuzz::attempt(TARGET, [&] {
      while (!reader.atEnd())
      {
        const uint32_t type = uint32_t(reader.readMessageType());
        const auto found = ZorvFuzz::messageFactories().find(type);
        if (found == ZorvFuzz::messageFactories().end())
          throw std::invalid_argument("unknown message type");
        auto message = found->second();
        message->read(reader);
        messages.push_back(std::move(message));
      }
    });
    return messages;
  }

  /// The messages written one after another; false when a writer refuses.
  bool writeAll(const std::vector<std::unique_ptr<MessageObject>>& messages, uint32_t version, QByteArray& out)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, version);
    const bool ok = ZorvFuzz::attempt(TARGET, [&] {
      for (const auto& message : messages)
        message->write(writer);
    });
    out = bundle.packet();
    return ok;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  (void)ZorvFuzz::messageFactories();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const uint32_t version = versions[data[0] % std::size(versions)];
  const QByteArray bytes = ZorvFuzz::bytesOf(data + 1, size - 1);

  MessageStatistics statistics;
  bool whole = false;
  const auto messages = readAll(bytes, version, whole, &statistics);
  QByteArray first;
  if (messages.empty() || !writeAll(messages, version, first))
    return 0;
  bool again = false;
  const auto reread = readAll(first, version, again, nullptr);
  if (!again || reread.size() != messages.size())
    ZorvFuzz::finding(TARGET, QStringLiteral("%1 written messages read back as %2 (whole: %3)")
                                .arg(messages.size())
                                .arg(reread.size())
                                .arg(again));
  QByteArray second;
  if (!writeAll(reread, version, second))
    ZorvFuzz::finding(TARGET, QStringLiteral("a message read back from written bytes does not write"));
  if (second != first)
    ZorvFuzz::finding(TARGET, QStringLiteral("messages change between two round trips: %1 / %2")
                                .arg(QString::fromLatin1(first.toHex()), QString::fromLatin1(second.toHex())));
  return 0;
}
