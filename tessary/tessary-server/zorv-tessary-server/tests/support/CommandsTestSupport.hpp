// CommandsTestSupport.hpp - a server installation as the administrative
// commands see it: a configuration file and the server's user database
// (the SQLite file of the JSON store or a fresh PostgreSQL database of the
// test run's cluster) with the engine's schema, and direct SQL on it; a
// shell command's output.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/base/Settings.hpp>

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>

#include <memory>

namespace CommandsTest
{
  enum class Storage
  {
    Files,
    Postgres,
  };
  const char* storageName(Storage storage);

  /// Runs `command` through bash with `env`; its merged output, or
  /// "(failed)" when it did not end within a minute. `code` gets its exit
  /// code (-1 when it crashed).
  QString shellOutput(const QString& command, const QProcessEnvironment& env, int* code = nullptr);

  class Installation
  {
  public:
    /// Creates the user database with the engine's schema; the settings
    /// point at it, with the reverse proxy off and the REST port `restPort`.
    Installation(Storage storage, uint16_t restPort);
    ~Installation();

    /// Writes the settings to the configuration file; returns its path.
    QString writeConfig();
    /// Runs one statement with bound values on a connection of the test's
    /// own; the first column of the first row as text ("ERROR: ..." on failure).
    QString sql(const QString& statement, const QVariantList& values = {}) const;

    Storage storage;
    QTemporaryDir dir;
    std::unique_ptr<TandelTest::TestDatabase> database;
    Tandel::Settings settings;
    QString configPath;
  };
} // namespace CommandsTest
