// TandelTestSupport.hpp - log capture, the private PostgreSQL cluster of the
// test run and a fresh database per test.
#pragma once

#include <Tandel/base/Settings.hpp>

#include <Async/ManualExecutor.hpp>
#include <TestSupport/LogCapture.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace TandelTest
{
  /// The shared log capture: records (and hides) every message logged while
  /// it is installed.
  using TestSupport::LogCapture;

  /// The connection to the private cluster: host, port, user and password.
  struct Cluster
  {
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString binDir;
  };
  /// The cluster of this test run; started by the test program itself when
  /// the test run did not start one.
  const Cluster& cluster();
  /// Runs one statement as `connection`'s user in `database`, on a
  /// connection of its own (after setting a non-empty `schema` as the search
  /// path); the first column of the first row as text, empty without a row,
  /// or the error text with "ERROR: ".
  QString queryValue(const Cluster& connection, const QString& database, const QString& sql,
                     const QString& schema = QString());
  /// The folder of the cluster's info file (for child processes).
  QString clusterInfoDir();
  /// Starts the program's own cluster if needed; stops it at exit.
  void ensureCluster();
  void stopOwnCluster();

  /// A fresh database in the cluster, dropped again by the destructor.
  class TestDatabase
  {
  public:
    /// A non-empty `existing` names a database that is used, not created
    /// and not dropped.
    explicit TestDatabase(const QString& existing = QString());
    ~TestDatabase();
    const QString& name() const { return name_; }
    /// Settings that reach this database.
    Tandel::Settings settings(const QString& schema = QStringLiteral("zorv_tessary")) const;
    /// Runs one statement in this database on a connection of its own; the
    /// first column of the first row as text, or the error text with "ERROR: ".
    QString exec(const QString& sql, const QString& schema = QStringLiteral("zorv_tessary")) const;

  private:
    QString name_;
    bool owned_ = true;
  };

  /// Runs the executor until `done` or the time-out; true when done.
  bool runUntil(Async::ManualExecutor& executor, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
} // namespace TandelTest
