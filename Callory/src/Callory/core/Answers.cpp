// Callory/core/Answers.cpp - the answers to the front end: statuses, JSON,
// raw bytes, and JSON sent only when it changed.
#include <Callory/core/CalloryPrivate.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  void Callory::sendOkStatus(int) { throw std::logic_error("not built"); }
  void Callory::sendErrorStatus(int, GoErrorCodeEnum, const QString&) { throw std::logic_error("not built"); }
  void Callory::sendErrorStatus(int, const Async::ExceptionWrapper&) { throw std::logic_error("not built"); }
  void Callory::sendJson(int, const QJsonValue&) { throw std::logic_error("not built"); }
  void Callory::sendUniqueJson(int, const QJsonValue&) { throw std::logic_error("not built"); }
  void Callory::sendRawData(int, const QByteArray&) { throw std::logic_error("not built"); }
} // namespace Callory
