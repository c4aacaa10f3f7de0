// RestProgramTestSupport.hpp - the server program on an installation of its
// own (JSON files with SQLite users, or a fresh PostgreSQL database of the
// test run's cluster) with the REST API on a free port, started, killed
// (SIGKILL) and stopped (SIGTERM) by the test, and one HTTP/1.1 exchange with
// it over a blocking socket; shared by the REST kill, stop, exact-value,
// outage, full-disk and start-race tests (RestProgramTestSupport.cpp).
#pragma once

#include "support/CommandsTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace TandelTest
{
  class OwnPgCluster;
}

namespace RestProgramTest
{
  using CommandsTest::Installation;
  using CommandsTest::Storage;

  struct RestAnswer
  {
    int status = 0;
    QByteArray body;

    [[nodiscard]] QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
  };

  /// One HTTP/1.1 exchange ("Connection: close") over a blocking socket, so
  /// that any thread can send it; status 0 when the server did not answer.
  RestAnswer restExchange(uint16_t port, const QByteArray& method, const QByteArray& path, const QByteArray& token,
                          const QByteArray& body, const QByteArray& contentType = "application/json",
                          const QByteArray& extraHeaders = {});

  QByteArray restJson(const QJsonObject& object);

  enum class Series
  {
    FilesRandom,
    FilesCompacting,
    Postgres,
  };

  std::string seriesName(const ::testing::TestParamInfo<Series>& info);

  /// The server program on an installation, started and killed by the test.
  class KilledInstallation
  {
  public:
    explicit KilledInstallation(Series series);
    ~KilledInstallation();

    ::testing::AssertionResult start();
    void kill();
    /// Stops the program as an operator does (SIGTERM); its exit code, or
    /// -1 when it did not end within two minutes.
    int stop();
    /// Runs a command of the server program; its standard output.
    QString run(const QStringList& arguments) const;
    RestAnswer call(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                    const QByteArray& body = {}) const;
    /// A request of the set-up or of the checks after a restart: one the
    /// proxy dropped without an answer (status 0) is sent again, a few times.
    RestAnswer retried(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                       const QByteArray& body = {}) const;
    RestAnswer read(const QByteArray& path, const QByteArray& token) const { return retried("GET", path, token); }

    QString logText() const;

    Installation installation;
    uint16_t restPort = 0;
    QString config;
    QProcessEnvironment env;
    QProcess server;
  };

  /// The PostgreSQL way on the test's own cluster: the installation's
  /// configuration points at it.
  void useOwnCluster(KilledInstallation& served, const TandelTest::OwnPgCluster& cluster);

  /// What the program wrote on its console (standard output and error).
  QString consoleOf(const KilledInstallation& served);
} // namespace RestProgramTest
