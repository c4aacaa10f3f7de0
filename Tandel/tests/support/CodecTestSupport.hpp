// CodecTestSupport.hpp - helpers of the message codec tests: hex bytes,
// readable hex for failure messages, exact exception checks and golden-byte
// table rows.
#pragma once

#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace CodecTest
{
  /// The reader's text for a read past the end of a bundle.
  inline constexpr const char* PAST_END = "BundleReader::read # tried to read past the end";

  /// The bytes `message` writes at `version`.
  inline QByteArray messagesWriteMessage(const Tandel::MessageObject& message, uint32_t version,
                                         Tandel::MessageStatistics* statistics = nullptr)
  {
    Wendrel::BundleCore bundle;
    Tandel::MessageWriter writer(bundle, statistics, version);
    message.write(writer);
    return bundle.packet();
  }

  /// Bytes from a hex text; blanks between the digits are skipped.
  inline QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

  /// Hex text of the bytes, so that a failure shows where they differ.
  inline std::string spaced(const QByteArray& bytes) { return bytes.toHex(' ').toStdString(); }

  /// Expects `call` to throw exactly `E` with `text`.
  template <typename E>
  void expectThrow(const std::function<void()>& call, const char* text)
  {
    try
    {
      call();
      ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    }
    catch (const E& error)
    {
      EXPECT_STREQ(error.what(), text);
    }
    catch (const std::exception& error)
    {
      ADD_FAILURE() << "wrong exception: " << error.what();
    }
  }

  /// One message of a golden-byte table: how to make it filled and blank,
  /// and the bytes it must write.
  struct GoldenRow
  {
    std::string name;
    Tandel::MessageType type;
    std::function<std::unique_ptr<Tandel::MessageObject>()> make;
    std::function<std::unique_ptr<Tandel::MessageObject>()> blank;
    QByteArray bytes;
  };

  template <typename M>
  GoldenRow golden(std::string name, Tandel::MessageType type, std::function<void(M&)> fill, const char* bytes)
  {
    return GoldenRow{std::move(name), type,
                     [fill] {
                       auto message = std::make_unique<M>();
                       fill(*message);
                       return std::unique_ptr<Tandel::MessageObject>(std::move(message));
                     },
                     [] { return std::unique_ptr<Tandel::MessageObject>(std::make_unique<M>()); }, hex(bytes)};
  }
} // namespace CodecTest
