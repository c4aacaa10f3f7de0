/*
 * Moves the transaction messages between their fields and the bundle, and turns an exception from
 * a step into the code and text of a response. Each read takes the fields in exactly the order its
 * write appends them, because nothing on the wire names a field. The type word is written here but
 * already consumed when a read starts, so a body begins at the transaction id.
 */
#include <Tandel/messages/EngineMessagesTransaction.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/messages/EngineMessagesPrivate.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <exception>
#include <stdexcept>

namespace Tandel
{
  using namespace MessageFields;

  namespace
  {
    constexpr unsigned int PASSWORD_KEY_MAX = 100;
    constexpr unsigned int PASSWORD_MAX = 100;
    constexpr unsigned int RESPONSE_TEXT_MAX = 1000;

    // Overwrites both fields, so nothing of an earlier failure stays behind.
    void fail(MessageTransactionResponse& response, int32_t code, const std::exception& error)
    {
      response.errorCode = code;
      response.text = QString::fromUtf8(error.what());
    }
  }

  void MessageTransactionBegin::read(MessageReader& reader) { transactionId = reader.readValue<uint64_t>(); }

  void MessageTransactionBegin::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_TRANSACTION_BEGIN);
    writer.writeValue(transactionId);
  }

  void MessageTransactionEnd::read(MessageReader& reader)
  {
    transactionId = reader.readValue<uint64_t>();
    requestResponse = reader.readValue<int32_t>();
    passwords = readMap<QHash<QByteArray, QString>>(reader, [&reader](QHash<QByteArray, QString>& map) {
      // A statement of its own: as two arguments of insert, key and password could be read in
      // either order, since C++ leaves that order open.
      QByteArray key = readBytes(reader, PASSWORD_KEY_MAX);
      map.insert(std::move(key), readText(reader, PASSWORD_MAX));
    });
  }

  void MessageTransactionEnd::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_TRANSACTION_END);
    writer.writeValue(transactionId);
    writer.writeValue(requestResponse);
    // Two entries give the count 2, then key, password, key, password.
    writeCount(writer, passwords.size());
    for (auto it = passwords.cbegin(); it != passwords.cend(); ++it)
    {
      writer.write(it.key(), PASSWORD_KEY_MAX);
      writer.write(it.value(), PASSWORD_MAX);
    }
  }

  void MessageTransactionResponse::read(MessageReader& reader)
  {
    transactionId = reader.readValue<uint64_t>();
    result = reader.readValue<int32_t>();
    text = readText(reader, RESPONSE_TEXT_MAX);
    errorCode = reader.readValue<int32_t>();
  }

  void MessageTransactionResponse::write(MessageWriter& writer) const
  {
    writer.writeMessageType(MESSAGE_TRANSACTION_RESPONSE);
    writer.writeValue(transactionId);
    writer.writeValue(result);
    writer.writeTruncated(text, RESPONSE_TEXT_MAX);
    writer.writeValue(errorCode);
  }

  bool invokeCatchingSyncErrors(MessageTransactionResponse& response, const std::function<void()>& operation)
  {
    // Calling an empty function throws bad_function_call, a standard
    // exception; it is a programming error, so it must not become a code.
    if (!operation)
      throw std::bad_function_call();
    try
    {
      operation();
      // Success writes nothing into the response; its code and text stay as the caller passed
      // them.
      return true;
    }
    catch (const NotFoundError& error)
    {
      fail(response, 2, error);
    }
    catch (const MissingFieldError& error)
    {
      fail(response, 3, error);
    }
    catch (const DuplicateError& error)
    {
      fail(response, 4, error);
    }
    catch (const PermissionDeniedError& error)
    {
      fail(response, 5, error);
    }
    catch (const std::invalid_argument& error)
    {
      // std::invalid_argument derives from std::logic_error, and that from std::exception. The
      // first matching handler wins, so a base class moved up would take over the codes of the
      // classes below it.
      fail(response, 6, error);
    }
    catch (const std::logic_error& error)
    {
      fail(response, 7, error);
    }
    catch (const std::exception& error)
    {
      // A fresh response also starts with code 0, so the returned false, not the code, tells the
      // caller that the step failed.
      fail(response, 0, error);
    }
    return false;
  }
} // namespace Tandel
