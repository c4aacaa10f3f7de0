// FileTreeSupport.hpp - files in temporary folders for the file-sync tests,
// and `md5sum` as the digest oracle.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QString>

namespace SessionTest
{
  inline bool writeFile(const QString& path, const QByteArray& content)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return false;
    return file.write(content) == content.size();
  }

  inline QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  /// The digest in lower-case hexadecimal as `md5sum` prints it.
  inline QString md5sum(const QString& path)
  {
    QProcess process;
    process.start(QStringLiteral("/usr/bin/md5sum"), {path});
    if (!process.waitForFinished(600000))
      return QStringLiteral("md5sum did not finish");
    return QString::fromLatin1(process.readAllStandardOutput().left(32));
  }
}
