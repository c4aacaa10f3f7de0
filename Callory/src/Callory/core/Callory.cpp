// Callory/core/Callory.cpp - the REST implementation object: construction,
// the front-end thread, the timers and the account-service listeners.
#include <Callory/core/CalloryPrivate.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  Callory::D::D(Tandel::TandelServer& server, const QString& settings, ModelFactories factories)
    : server(server), connections(server), frontendSettings(settings), factories(std::move(factories))
  {
  }
  Callory::Callory(Tandel::TandelServer& server, const QString& frontendSettings, ModelFactories factories)
    : m_d(std::make_unique<D>(server, frontendSettings, std::move(factories)))
  {
  }
  Callory::~Callory() = default;
  void Callory::runGC() { throw std::logic_error("not built"); }
  Async::Executor* Callory::mainThreadExecutor() const { throw std::logic_error("not built"); }
  Torvik::TimeStamp Callory::currentServerTime() { return Torvik::TimeStamp::currentTime(); }
  Tandel::TandelServer& Callory::server() const { return m_d->server; }
  void Callory::start() { throw std::logic_error("not built"); }
  void Callory::stop() { throw std::logic_error("not built"); }
  void Callory::update() { throw std::logic_error("not built"); }
} // namespace Callory
