// CoreTestSupport.cpp - configuration files for servers under test.
#include "support/CoreTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QVariant>

namespace CoreTest
{
  // Prepares the configuration a server under test starts from and runs other programs to their
  // end. The fixture's constructor takes its settings either from a new test database or from JSON
  // storage in the temporary folder, then points the root, asset, mipmap and log paths into that
  // folder and saves the file, so a test can start a server on path() straight away. The process
  // helper is independent of the fixture and blocks its caller until the program ends or a time
  // limit passes.
  const char* storageName(Storage storage) { return storage == Storage::Files ? "Files" : "Postgres"; }

  ConfigFixture::ConfigFixture(Storage storage_) : storage(storage_)
  {
    if (storage == Storage::Postgres)
    {
      database = std::make_unique<TandelTest::TestDatabase>();
      // This assignment replaces the whole settings object, so it has to come before the single
      // values set below.
      settings = database->settings();
      settings.setSqlEnabled(true);
      settings.setJsonStorageEnabled(false);
    }
    else
    {
      settings.setSqlEnabled(false);
      settings.setJsonStorageEnabled(true);
      settings.setJsonStorageRootDir(file(QStringLiteral("json-storage")));
    }
    settings.setRoot(file(QStringLiteral("root")));
    settings.setAssetDir(file(QStringLiteral("assets")));
    settings.setMipmapCacheDir(file(QStringLiteral("mipmaps")));
    settings.setValue(QStringLiteral("system/log-path"), file(QStringLiteral("logs")));
    // The native listener is the public one without the reverse proxy, so
    // the old and the new keys agree.
    settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    settings.setTcpPort(0);
    settings.setReverseProxyAddress(QStringLiteral("127.0.0.1"));
    settings.setReverseProxyPort(0);
    settings.setSslAccessEnabled(false);
    settings.setRestApiEnabled(false);
    settings.setReverseProxyEnabled(false);
    settings.setPasswordHashTimeCost(4);
    write();
  }

  ConfigFixture::~ConfigFixture() = default;

  bool ConfigFixture::write() { return settings.save(path()); }

  QString ConfigFixture::path() const { return file(QStringLiteral("zorv-tessary-server.ini")); }

  QString ConfigFixture::file(const QString& name) const { return QDir(dir.path()).filePath(name); }

  int runProgram(const QString& program, const QStringList& arguments, QByteArray* output)
  {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
      return -1;
    // The child sees the end of its standard input at once; a program that reads until then would
    // otherwise hold this call until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
    {
      process.kill();
      // Waits for the killed process to be gone before the QProcess object is destroyed.
      process.waitForFinished();
      return -1;
    }
    // The -1 returns above leave the output untouched; a crash also returns -1, but with the
    // output filled in.
    if (output)
      *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
} // namespace CoreTest
