// BenchServerSettings.hpp - the settings of an engine server the benchmarks
// start in file mode: storage under a temporary folder, one node type, the
// listener on 127.0.0.1 port 0.
#pragma once

#include <Tandel/base/Settings.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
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
    const QString types = dir.filePath(QStringLiteral("types"));
    QDir().mkpath(types);
    QFile file(QDir(types).filePath(QStringLiteral("bench.sql")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      file.write("CREATE TABLE bench_items (\n  title text\n) INHERITS (nodes);\n");
    file.close();
    settings.setDocumentTypeDirectory(types);
    return settings;
  }
} // namespace TandelBench
