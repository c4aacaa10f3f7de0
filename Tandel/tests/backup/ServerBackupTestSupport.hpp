// ServerBackupTestSupport.hpp - what the backup tests share: the product the
// backups are made for, whole-file reads and writes, and the text of a
// refusal.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <functional>

namespace BackupTest
{
  inline const QString App = QStringLiteral("zorv-tessary");
  inline const QString Version = QStringLiteral("26.4.0");

  inline QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  inline void writeFile(const QString& path, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
  }

  inline QString messageOf(const std::function<void()>& work)
  {
    try
    {
      work();
    }
    catch (const QString& message)
    {
      return message;
    }
    return QStringLiteral("<no failure>");
  }
} // namespace BackupTest
