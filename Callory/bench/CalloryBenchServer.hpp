// CalloryBenchServer.hpp - the REST benchmarks' server: the engine server
// from the benchmark's settings, ready with its folder tree, and the REST
// object with its front end on a free loopback port.
#pragma once

#include "CalloryBenchNet.hpp"

#include <Callory/core/Callory.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <functional>
#include <memory>

namespace CalloryBench
{
  /// Starts both; `pump(done)` runs the caller's event loop until `done`
  /// holds and says whether it did. Null on success, else what failed.
  inline const char* startRestServer(const Tandel::Settings& settings,
                                     const std::function<bool(const std::function<bool()>&)>& pump,
                                     std::shared_ptr<Tandel::TandelServer>& server,
                                     std::unique_ptr<Callory::Callory>& callory, uint16_t& restPort)
  {
    server = Tandel::TandelServer::create(settings, {});
    if (!server || !server->start() || !pump([&] { return server->isReady(); }))
      return "the engine server did not start";
    auto indexReady = server->serverIndex()->whenReady();
    if (!pump([&] { return indexReady.isReady(); }) || !indexReady.hasValue())
      return "the folder tree did not get ready";
    restPort = freeLoopbackPort();
    const QJsonObject frontend{{QStringLiteral("Host"), QStringLiteral("127.0.0.1")},
                               {QStringLiteral("Port"), int(restPort)}};
    callory = std::make_unique<Callory::Callory>(
      *server, QString::fromUtf8(QJsonDocument(frontend).toJson(QJsonDocument::Compact)));
    callory->start();
    if (!pump([&] { return portAnswers(restPort); }))
      return "the REST front end did not listen";
    return nullptr;
  }
} // namespace CalloryBench
