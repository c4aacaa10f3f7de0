// Wendrel/WendrelSettings.hpp - the per-user settings file of the
// attribute-sync library: "wendrel.ini" in the user's "Gestra" data folder,
// opened on the group "nell" or "config".
//
// The library itself reads and writes no keys here; users do, through the
// QSettings operations. Its one addition is a `sync` that, when a write hits
// an access error, announces a file write (Torvik::FileWriter) and tries once
// more: a system that keeps its file system read-only between writes opens
// it for that announced write.
#pragma once

#include <QtCore/QSettings>

#include <functional>

namespace Wendrel
{
  class WendrelSettings : public QSettings
  {
  public:
    /// Opens the file and enters the group "nell" (true) or "config" (false).
    explicit WendrelSettings(bool nell);
    ~WendrelSettings() override;

    /// Writes unwritten changes and rereads the file, retrying once inside
    /// an announced file write after an access error. The outcome is left
    /// in `status()`.
    void sync();

    /// The file's full path.
    static QString filePath();
    /// Test hook: runs inside each announced file write, before the retry
    /// (this platform's file writer announces nothing observable).
    static void setAnnouncedWriteHook(std::function<void()> hook);
  };
}
