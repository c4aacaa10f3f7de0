// ConnTestSupport.hpp - what the connection tests share: a running engine
// server in file mode or on PostgreSQL (through the server fixture), an
// unstarted server that only listens, and waits that keep the Qt events of
// the server running.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace ConnTest
{
  enum class Storage
  {
    File,
    Postgres,
  };

  class RunningServer
  {
  public:
    /// Starts a server; `adjust` may change the settings before.
    explicit RunningServer(Storage storage, const std::function<void(Tandel::Settings&)>& adjust = {});
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] uint16_t port() const;
    [[nodiscard]] std::shared_ptr<Tandel::TandelServer> server() const;

  private:
    std::unique_ptr<TandelTest::ServerFixture> m_fixture;
    bool m_ok = false;
  };

  /// A server that was made but not started (no storage, no account
  /// services) and listens on 127.0.0.1.
  struct Unstarted
  {
    std::shared_ptr<Tandel::TandelServer> server;
    uint16_t port = 0;
  };
  Unstarted unstartedListeningServer();

  /// Runs Qt events until `done` or the time-out (20 s by default); true when done.
  using TestSupport::waitUntil;
  /// Runs Qt events for about `ms` milliseconds.
  void pumpFor(int ms);
} // namespace ConnTest
