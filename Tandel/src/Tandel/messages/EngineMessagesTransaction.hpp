// Tandel/messages/EngineMessagesTransaction.hpp - the transaction messages (numbers
// 200 to 202) that group node-sync actions into one atomic change, and the
// mapping of a failed step to the error code of a transaction response.
#pragma once

#include <Tandel/messages/MessageObject.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <cstdint>
#include <functional>

namespace Tandel
{
  /// 200, both directions: the following actions belong to this transaction.
  class MessageTransactionBegin : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// 0 is not a valid id.
    uint64_t transactionId = 0;
  };

  /// 201, both directions: the end of the open transaction.
  class MessageTransactionEnd : public MessageObject
  {
  public:
    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    /// Must equal the id of the open transaction.
    uint64_t transactionId = 0;
    /// 1: validate the collected actions and answer with a transaction
    /// response; 0: just apply them.
    int32_t requestResponse = 0;
    /// Document id (at most 100 bytes) to document password (at most 100
    /// bytes of UTF-8); both refuse. Written in the hash's iteration order.
    QHash<QByteArray, QString> passwords;
  };

  /// 202, both directions: the verdict on a transaction that asked for one.
  class MessageTransactionResponse : public MessageObject
  {
  public:
    enum Result : int32_t
    {
      ResultApplied = 0,
      /// Refused before anything was applied (unknown id, validation failed).
      ResultRefused = 1,
      /// Failed while applying.
      ResultFailed = 2,
    };

    void read(MessageReader& reader) override;
    void write(MessageWriter& writer) const override;

    uint64_t transactionId = 0;
    int32_t result = ResultFailed;
    /// The code of the failure's class (`invokeCatchingSyncErrors`). On the
    /// wire it follows `text`.
    int32_t errorCode = 0;
    /// The error text, empty on success; at most 1000 bytes, cut.
    QString text;
  };

  /// Runs `operation`; true when it returns normally. When it throws a
  /// standard exception, stores the code of its class and its text in
  /// `response` (leaving the result alone) and returns false: NotFoundError
  /// 2, MissingFieldError 3, DuplicateError 4, PermissionDeniedError and its
  /// subclasses 5, std::invalid_argument 6, any other std::logic_error 7, any
  /// other std::exception 0. Other exceptions, and std::bad_function_call
  /// for an empty operation, pass through.
  bool invokeCatchingSyncErrors(MessageTransactionResponse& response, const std::function<void()>& operation);
} // namespace Tandel
