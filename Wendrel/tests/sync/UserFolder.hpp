// UserFolder.hpp - one temporary per-user folder for the whole test process:
// the user data folder (Torvik's override) and the XDG configuration folder
// both point at it, so the settings file and the digest cache live there.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <cstdlib>

namespace SessionTest
{
  inline QString userFolder()
  {
    static QTemporaryDir folder;
    static const bool set = [] {
      const QByteArray path = folder.path().toLocal8Bit();
      ::setenv("ZORV_USER_DATA_DIR", path.constData(), 1);
      ::setenv("XDG_CONFIG_HOME", path.constData(), 1);
      return true;
    }();
    (void)set;
    return folder.path();
  }
}
