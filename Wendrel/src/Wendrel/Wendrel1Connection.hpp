// Wendrel/Wendrel1Connection.hpp - version-2 bundle batches on a protocol
// connection: the line "wendrel2 N" followed by N bundles back to back.
//
// `processWendrel2` reads a batch announced by a received line and hands it to
// a controller. A count or a bundle size beyond the limits of
// Wendrel/SessionSettings.hpp ends the session before anything is allocated;
// payloads are read in bounded steps, so memory follows the bytes received.
#pragma once

#include <Wendrel/Connection.hpp>

#include <cstdint>
#include <memory>

class QString;

namespace Wendrel
{
  class BundleController;
  class ConnectionThread;

  class Wendrel1Connection : public Connection
  {
  public:
    explicit Wendrel1Connection(std::weak_ptr<ConnectionThread> connection) : m_connection(std::move(connection)) {}
    /// Queues the batch as one entry tagged "wendrel2"; nothing when the
    /// connection is gone or its peer has no version-2 support.
    void send(const std::vector<Bundle>& bundles) override;

  private:
    std::weak_ptr<ConnectionThread> m_connection;
  };

  /// True when `line` announced a batch (whether or not it could be read).
  /// `received`, when given, grows by the number of bundles handed over.
  bool processWendrel2(const std::shared_ptr<BundleController>& controller, ConnectionThread& connection,
                       const QString& line, uint64_t* received = nullptr);
}
