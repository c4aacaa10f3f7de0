// TestSupport/B3sum.cpp - runs `b3sum` in a child process.
#include <TestSupport/B3sum.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>

#include <stdexcept>
#include <string>

namespace TestSupport
{
  namespace
  {
    // Large enough for the gigabyte files of the transfer benchmarks.
    constexpr int FinishTimeoutMs = 600000;

    // Never returns, so the checks below need no else branch after calling it.
    [[noreturn]] void fail(const QString& path, const std::string& reason)
    {
      throw std::runtime_error("b3sum # " + path.toStdString() + ": " + reason);
    }
  } // namespace

  QByteArray b3sum(const QString& path, int length)
  {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("b3sum"));
    if (program.isEmpty())
      fail(path, "b3sum is not installed");
    QProcess process;
    // One thread: tests run side by side, and the digest is the same.
    process.start(program, {QStringLiteral("--no-names"), QStringLiteral("--length"), QString::number(length),
                            QStringLiteral("--num-threads"), QStringLiteral("1"), path});
    // False also covers a program that could not be started, not just the timeout.
    if (!process.waitForFinished(FinishTimeoutMs))
    {
      process.kill();
      // Waits for the killed child to end before `process` is destroyed.
      process.waitForFinished();
      fail(path, "did not finish: " + process.errorString().toStdString());
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
      fail(path, "failed: " + process.readAllStandardError().trimmed().toStdString());
    const QByteArray hex = process.readAllStandardOutput().trimmed();
    // Each byte prints as two digits, so length 32 needs 64 characters. `fromHex` skips invalid
    // characters, so text such as "zz" decodes to nothing and fails the round trip, as do
    // uppercase digits.
    if (hex.size() != 2 * length || QByteArray::fromHex(hex).toHex() != hex)
      fail(path, "printed no digest: " + hex.toStdString());
    return hex;
  }

  QByteArray b3sumDigest(const QString& path) { return QByteArray::fromHex(b3sum(path)); }

  QByteArray b3sumDigestOf(const QByteArray& bytes)
  {
    QTemporaryFile file;
    // The flush hands Qt's buffered bytes to the system before another process reads the file by
    // name; a short write counts as failure.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
      fail(file.fileName(), "cannot write the temporary file");
    // `file` stays in scope until the digest is computed, and its destructor then removes it from
    // disk.
    return b3sumDigest(file.fileName());
  }
} // namespace TestSupport
