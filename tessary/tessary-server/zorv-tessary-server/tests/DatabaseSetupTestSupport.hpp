// DatabaseSetupTestSupport.hpp - small helpers shared by the database set-up
// tests: the text of a failure, a file's bytes, a key of a configuration file.
#pragma once

#include <Torvik/io/IniFile.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace DatabaseSetupTestSupport
{
  inline std::string failureOf(const std::function<void()>& work)
  {
    try
    {
      work();
    }
    catch (const std::exception& error)
    {
      return error.what();
    }
    return "<no failure>";
  }

  inline QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  inline QString iniValue(const QString& path, const QString& key)
  {
    Torvik::IniFile ini;
    EXPECT_TRUE(ini.parseFile(path));
    return ini.value(key).toString();
  }
} // namespace DatabaseSetupTestSupport
