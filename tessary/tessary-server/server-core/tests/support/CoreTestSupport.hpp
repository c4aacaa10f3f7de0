// CoreTestSupport.hpp - configuration files for servers under test: JSON
// files in a temporary folder or a fresh database of the test run's private
// PostgreSQL cluster, native clients on 127.0.0.1 and a free port, no front
// ends, no TLS, the installed document types of the source tree.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/base/Settings.hpp>

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace CoreTest
{
  enum class Storage
  {
    Files,
    Postgres,
  };

  /// "Files" or "Postgres", for test names.
  const char* storageName(Storage storage);

  /// A temporary folder with a configuration file that a server starts
  /// from. Change `settings` and call `write()` again before the server loads
  /// the file.
  class ConfigFixture
  {
  public:
    explicit ConfigFixture(Storage storage = Storage::Files);
    ~ConfigFixture();

    /// Writes `settings` to `path()`; false when it cannot.
    bool write();
    /// The configuration file ("<folder>/zorv-tessary-server.ini").
    [[nodiscard]] QString path() const;
    /// A path inside the temporary folder.
    [[nodiscard]] QString file(const QString& name) const;

    Storage storage;
    QTemporaryDir dir;
    /// The database of a PostgreSQL fixture; null for files.
    std::unique_ptr<TandelTest::TestDatabase> database;
    Tandel::Settings settings;
  };

  /// Runs `program` with `arguments`; its exit code, -1 when it did not run
  /// or end within the time; standard output and error go to `output`.
  int runProgram(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);
} // namespace CoreTest
