// Callory/core/RestapiConnectionManager.cpp - the per-caller in-process engine
// connections.
#include <Callory/core/RestapiConnectionManager.hpp>

#include <Callory/core/ConnectionOwner.hpp>

#include <Async/Future.hpp>

#include <Tandel/client/connection/ConnectionManager.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  class RestapiConnectionManager::D
  {};
  RestapiConnectionManager::RestapiConnectionManager(Tandel::TandelServer&) : m_d(std::make_unique<D>()) {}
  RestapiConnectionManager::~RestapiConnectionManager() = default;
  Async::Future<std::shared_ptr<ConnectionOwner>> RestapiConnectionManager::connectionFor(const Tandel::PlainUserToken&,
                                                                                          const QByteArray&)
  {
    throw std::logic_error("not built");
  }
  void RestapiConnectionManager::update() {}
  std::shared_ptr<Tandel::ConnectionManager> RestapiConnectionManager::clientManager() const { return nullptr; }
} // namespace Callory
