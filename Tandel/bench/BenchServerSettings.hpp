// BenchServerSettings.hpp - the settings of an engine server the benchmarks
// start in file mode: storage under a temporary folder, one node type, the
// listener on 127.0.0.1 port 0; and a private PostgreSQL cluster for the
// benchmarks that need one.
#pragma once

#include <Tandel/base/Settings.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

namespace TandelBench
{
  inline Tandel::Settings fileModeSettings(const QTemporaryDir& dir)
  {
    Tandel::Settings settings;
    settings.setSqlEnabled(false);
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json-storage")));
    settings.setRoot(dir.filePath(QStringLiteral("root")));
    QDir().mkpath(dir.filePath(QStringLiteral("root/server")));
    settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
    settings.setMipmapCacheDir(dir.filePath(QStringLiteral("mipmaps")));
    settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    settings.setTcpPort(0);
    if (const int threads = qEnvironmentVariableIntValue("ZORV_BENCH_IO_THREADS"); threads != 0)
      settings.setTcpIoThreads(threads);
    // The password executor's threads (else its default from the processors
    // the process may run on), for a comparison with another count.
    if (const int threads = qEnvironmentVariableIntValue("ZORV_BENCH_PASSWORD_THREADS"); threads > 0)
      settings.setPasswordThreadCount(threads);
    const QString types = dir.filePath(QStringLiteral("types"));
    QDir().mkpath(types);
    QFile file(QDir(types).filePath(QStringLiteral("bench.sql")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      file.write("CREATE TABLE bench_items (\n  title text\n) INHERITS (nodes);\n");
    file.close();
    settings.setDocumentTypeDirectory(types);
    return settings;
  }

  /// A private PostgreSQL cluster started by the test cluster script, and
  /// the connection settings it reports; stopped when this goes.
  struct BenchCluster
  {
    QTemporaryDir state;
    Tandel::Settings settings;
    bool running = false;

    BenchCluster()
    {
      const QString script = QStringLiteral(TANDEL_SOURCE_DIR "/scripts/pg-test-cluster.sh");
      if (QProcess::execute(script, {QStringLiteral("start"), state.path()}) != 0)
        return;
      QFile info(state.path() + QStringLiteral("/info"));
      if (!info.open(QIODevice::ReadOnly))
        return;
      while (!info.atEnd())
      {
        const QString line = QString::fromUtf8(info.readLine()).trimmed();
        const QString key = line.section('=', 0, 0), value = line.section('=', 1);
        if (key == QLatin1String("PGPORT"))
          settings.setSqlPort(value.toInt());
        else if (key == QLatin1String("PGUSER"))
          settings.setSqlUserName(value);
        else if (key == QLatin1String("PGPASSWORD"))
          settings.setSqlPassword(value);
      }
      settings.setSqlHost(QStringLiteral("127.0.0.1"));
      settings.setSqlDatabaseName(QStringLiteral("postgres"));
      running = true;
    }
    ~BenchCluster()
    {
      QProcess::execute(QStringLiteral(TANDEL_SOURCE_DIR "/scripts/pg-test-cluster.sh"),
                        {QStringLiteral("stop"), state.path()});
    }
  };
} // namespace TandelBench
