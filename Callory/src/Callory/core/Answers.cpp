// Callory/core/Answers.cpp - the answers to the front end: statuses, JSON,
// raw bytes, and JSON sent only when it differs from the last text sent to
// the same request id. Every error that reaches an answer becomes one status
// code here, so operations only throw or fail their futures.
#include <Callory/core/CalloryPrivate.hpp>

#include <Callory/base/RestapiError.hpp>

#include <Async/ExceptionWrapper.hpp>

#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>

#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <exception>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    /// An object or an array is sent as it is; any other value as {"msg": value}.
    /// Qt writes object members in key order, so equal values give equal texts.
    QByteArray answerText(const QJsonValue& value)
    {
      if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
      if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
      QJsonObject wrapped;
      wrapped.insert(QStringLiteral("msg"), value);
      return QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    }

    /// The status of a failed engine subscription. Reason 1 is no refusal
    /// the engine gives: like an unknown reason it is an internal error, never
    /// a success, so that a failed request cannot read as answered.
    GoErrorCodeEnum subscribeCode(int reason)
    {
      switch (reason)
      {
      case 2:
      case 3:
        return ERR_CODE_NOT_FOUND;
      case 5:
        return ERR_CODE_FORBIDDEN;
      default:
        return ERR_CODE_INTERNAL_SERVER_ERROR;
      }
    }

    struct Status
    {
      GoErrorCodeEnum code = ERR_CODE_INTERNAL_SERVER_ERROR;
      QByteArray message;
    };

    /// The first class in this order that the error is (or derives from)
    /// decides the code; the message is the error's own text.
    Status statusOf(const Async::ExceptionWrapper& error)
    {
      if (!error)
        return {ERR_CODE_INTERNAL_SERVER_ERROR, QByteArrayLiteral("Unknown error")};
      try
      {
        error.throw_exception();
      }
      catch (const RestapiError& e)
      {
        return {e.code(), e.what()};
      }
      catch (const Tandel::ServerMipmapHandler::BusyError& e)
      {
        // The wait leads the text, as the front end reads it for the
        // answer's Retry-After.
        if (e.retryAfterSeconds() > 0)
          return {ERR_CODE_SERVICE_UNAVAILABLE, QByteArray::number(e.retryAfterSeconds()) + ' ' + e.what()};
        return {ERR_CODE_SERVICE_UNAVAILABLE, e.what()};
      }
      catch (const Tandel::NotFoundError& e)
      {
        return {ERR_CODE_NOT_FOUND, e.what()};
      }
      catch (const Tandel::MissingFieldError& e)
      {
        return {ERR_CODE_BAD_REQUEST, e.what()};
      }
      catch (const Tandel::DuplicateError& e)
      {
        return {ERR_CODE_BAD_REQUEST, e.what()};
      }
      catch (const Tandel::PermissionDeniedError& e)
      {
        return {ERR_CODE_FORBIDDEN, e.what()};
      }
      catch (const std::invalid_argument& e)
      {
        return {ERR_CODE_BAD_REQUEST, e.what()};
      }
      catch (const Tandel::ClientToServerConnection::SubscribeException& e)
      {
        return {subscribeCode(e.reason()), e.what()};
      }
      catch (const std::exception& e)
      {
        return {ERR_CODE_INTERNAL_SERVER_ERROR, e.what()};
      }
      catch (...)
      {
        return {ERR_CODE_INTERNAL_SERVER_ERROR, QByteArrayLiteral("Unknown error")};
      }
    }
  } // namespace

  void Callory::sendOkStatus(int requestId)
  {
    if (m_d->durable.holdStatus(requestId, ERR_CODE_SUCCESS, nullptr))
      return;
    // No message at all (a null pointer), not an empty text.
    m_d->answers.receiveStatus(requestId, ERR_CODE_SUCCESS, nullptr);
  }

  void Callory::sendErrorStatus(int requestId, GoErrorCodeEnum code, const QString& message)
  {
    m_d->durable.forget(requestId);
    const QByteArray text = message.toUtf8();
    m_d->answers.receiveStatus(requestId, code, text.constData());
  }

  void Callory::sendErrorStatus(int requestId, const Async::ExceptionWrapper& error)
  {
    m_d->durable.forget(requestId);
    const Status status = statusOf(error);
    m_d->answers.receiveStatus(requestId, status.code, status.message.constData());
  }

  void Callory::sendRetryLater(int requestId, int waitMs, const QString& message)
  {
    const RestapiError error = RestapiError::retryLater(waitMs, message);
    m_d->answers.receiveStatus(requestId, error.code(), error.what());
  }

  void Callory::sendJson(int requestId, const QJsonValue& value)
  {
    const QByteArray text = answerText(value);
    if (m_d->durable.holdData(requestId, text))
      return;
    m_d->answers.receiveData(requestId, text.constData());
  }

  void Callory::sendUniqueJson(int requestId, const QJsonValue& value)
  {
    const QByteArray text = answerText(value);
    const QByteArray digest = Torvik::Blake3::hash(text);
    QByteArray& last = m_d->sentDigests[requestId];
    if (last == digest)
      return;
    last = digest;
    if (m_d->durable.holdData(requestId, text))
      return;
    m_d->answers.receiveData(requestId, text.constData());
  }

  void Callory::sendRawData(int requestId, const QByteArray& data)
  {
    // The front end reads up to the first NUL: raw answers are texts.
    if (m_d->durable.holdData(requestId, data))
      return;
    m_d->answers.receiveData(requestId, data.constData());
  }
} // namespace Callory
