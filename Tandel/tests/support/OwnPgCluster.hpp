// OwnPgCluster.hpp - a PostgreSQL cluster of one test alone, for tests that
// crash, stop or restart the database without disturbing the cluster the
// other tests share. Driven by scripts/pg-test-cluster.sh (TANDEL_SOURCE_DIR
// names the source tree).
#pragma once

#include <TestSupport/ProcessExit.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace TandelTest
{
  class OwnPgCluster
  {
  public:
    OwnPgCluster() { started = run(QStringLiteral("start")) && readInfo(); }
    ~OwnPgCluster() { run(QStringLiteral("stop")); }
    OwnPgCluster(const OwnPgCluster&) = delete;
    OwnPgCluster& operator=(const OwnPgCluster&) = delete;

    /// Kills the server at once (no shutdown).
    bool crash() const { return run(QStringLiteral("crash")); }
    /// The same without waiting: `process` runs the script.
    bool crashAsync(QProcess& process) const
    {
      process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      process.start(script(), {QStringLiteral("crash"), m_state.path()});
      return process.waitForStarted();
    }
    /// Waits until the script that `crashAsync` started has ended; true when
    /// it stopped the server. The script may have ended already while the
    /// caller ran the event loop, which `waitForExit` counts as ended.
    static bool crashDone(QProcess& process, int timeoutMs = 120000)
    {
      return TestSupport::waitForExit(process, timeoutMs) && process.exitStatus() == QProcess::NormalExit &&
             process.exitCode() == 0;
    }
    /// Starts the crashed server again on the same port and data.
    bool resume() const { return run(QStringLiteral("resume")); }

    /// The system environment with the cluster's PG* connection variables.
    QProcessEnvironment environment() const
    {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("PGHOST"), host);
      env.insert(QStringLiteral("PGPORT"), QString::number(port));
      env.insert(QStringLiteral("PGUSER"), user);
      env.insert(QStringLiteral("PGPASSWORD"), password);
      env.insert(QStringLiteral("PGDATABASE"), QStringLiteral("postgres"));
      return env;
    }

    bool started = false;
    QString host;
    int port = 0;
    QString user;
    QString password;

  private:
    static QString script() { return QStringLiteral(TANDEL_SOURCE_DIR "/scripts/pg-test-cluster.sh"); }

    bool run(const QString& command) const
    {
      QProcess process;
      process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      process.start(script(), {command, m_state.path()});
      return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    bool readInfo()
    {
      QFile info(m_state.filePath(QStringLiteral("info")));
      if (!info.open(QIODevice::ReadOnly))
        return false;
      for (const QByteArray& line : info.readAll().split('\n'))
      {
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "PGHOST")
          host = value;
        else if (key == "PGPORT")
          port = value.toInt();
        else if (key == "PGUSER")
          user = value;
        else if (key == "PGPASSWORD")
          password = value;
      }
      return port != 0;
    }

    QTemporaryDir m_state;
  };
} // namespace TandelTest
