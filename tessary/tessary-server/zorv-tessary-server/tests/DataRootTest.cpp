// DataRootTest.cpp - where the server program started from the build finds
// its installed resources: the build folder holds "TessaryAssets" beside
// bin/, so "--backup" from build/bin needs no ZORV_WIDESHARE_ROOT; a copy of
// the program outside the build still ends with the data root's FATAL.
#include "support/CommandsTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
  struct DataRootRun
  {
    bool finished = false;
    bool crashed = false;
    int code = -1;
    QByteArray output;
  };

  /// Runs `program --server-config <config> --backup --backup-path <target>`
  /// without ZORV_WIDESHARE_ROOT.
  DataRootRun runBackupWithoutRoot(const QString& program, const QString& config, const QString& target,
                                   const QString& scratch)
  {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZORV_WIDESHARE_ROOT"));
    env.remove(QStringLiteral("ZORV_TESSARY_SERVER_CONFIG"));
    env.insert(QStringLiteral("VOR_DISABLE_CRASH_REPORTER"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZORV_PROGRAM_DATA_DIR"), scratch + QStringLiteral("/program-data"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {QStringLiteral("--server-config"), config, QStringLiteral("--backup"),
                            QStringLiteral("--backup-path"), target});
    DataRootRun run;
    run.finished = process.waitForFinished(120000);
    if (!run.finished)
    {
      process.kill();
      process.waitForFinished();
    }
    run.output = process.readAll();
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.code = run.crashed ? -1 : process.exitCode();
    return run;
  }
} // namespace

// The program in build/bin finds the build's resources and writes the backup;
// the same program copied to a folder without "TessaryAssets" above it finds
// no data root and stops with the FATAL, writing nothing.
TEST(DataRoot, BuildProgramFindsTheResourcesACopyDoesNot)
{
  CommandsTest::Installation installation(CommandsTest::Storage::Files, 0);
  const QString config = installation.writeConfig();
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());

  const QString built = QStringLiteral(ZORV_TESSARY_SERVER_PATH);
  const QString builtTarget = scratch.filePath(QStringLiteral("from-build"));
  const DataRootRun fromBuild = runBackupWithoutRoot(built, config, builtTarget, scratch.path());
  ASSERT_TRUE(fromBuild.finished);
  EXPECT_EQ(fromBuild.code, 0) << fromBuild.output.constData();
  EXPECT_FALSE(fromBuild.output.contains("Failed to determine wideshare root folder")) << fromBuild.output.constData();
  EXPECT_TRUE(QFile::exists(builtTarget + QStringLiteral("/zorv-tessary-backup-metadata.json")))
    << fromBuild.output.constData();

  const QString copy = scratch.filePath(QStringLiteral("elsewhere/bin/zorv-tessary-server"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(copy).absolutePath()));
  ASSERT_TRUE(QFile::copy(built, copy));
  const QString copyTarget = scratch.filePath(QStringLiteral("from-copy"));
  const DataRootRun fromCopy = runBackupWithoutRoot(copy, config, copyTarget, scratch.path());
  ASSERT_TRUE(fromCopy.finished);
  EXPECT_TRUE(fromCopy.crashed || fromCopy.code != 0) << fromCopy.output.constData();
  EXPECT_TRUE(fromCopy.output.contains("[FATAL] Failed to determine wideshare root folder"))
    << fromCopy.output.constData();
  EXPECT_FALSE(QFile::exists(copyTarget + QStringLiteral("/zorv-tessary-backup-metadata.json")));
}
