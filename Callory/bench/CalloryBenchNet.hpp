// CalloryBenchNet.hpp - what the REST benchmarks that compare with outside
// servers share: settings from the environment, loopback ports, and one run
// of wrk with its figures read from its report.
#pragma once

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <arpa/inet.h>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CalloryBench
{
  /// A positive integer from the environment, else `fallback`.
  inline int envInt(const char* name, int fallback)
  {
    const int value = qEnvironmentVariableIntValue(name);
    return value > 0 ? value : fallback;
  }

  /// A non-empty text from the environment, else `fallback`.
  inline QString envText(const char* name, const QString& fallback)
  {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
  }

  /// A loopback port nobody listens on now; 0 when none could be had.
  inline uint16_t freeLoopbackPort()
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    ::close(fd);
    return port;
  }

  /// Whether something accepts connections on the loopback `port`.
  inline bool portAnswers(uint16_t port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return open;
  }

  /// What one wrk run measured.
  struct WrkResult
  {
    double requestsPerSecond = 0;
    double bytesPerSecond = 0;
    long long non2xx = 0;
    QString error;
  };

  /// Bytes per second from wrk's "Transfer/sec: 1.23MB".
  inline double transferRate(const QString& text)
  {
    const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("Transfer/sec:\\s*([0-9.]+)([KMGT]?B)")).match(text);
    if (!match.hasMatch())
      return 0;
    const double value = match.captured(1).toDouble();
    const QString unit = match.captured(2);
    const double scale = unit == QLatin1String("KB")   ? 1024.0
                         : unit == QLatin1String("MB") ? 1048576.0
                         : unit == QLatin1String("GB") ? 1073741824.0
                         : unit == QLatin1String("TB") ? 1099511627776.0
                                                       : 1.0;
    return value * scale;
  }

  /// One wrk run against `url` with the request headers `headers` ("Name:
  /// value"); `pump(done)` runs the caller's event loop until `done` holds,
  /// so that the server under test keeps working meanwhile. Settings:
  /// ZORV_BENCH_WRK_THREADS (2), ZORV_BENCH_WRK_CONNECTIONS (8),
  /// ZORV_BENCH_WRK_SECONDS (5), ZORV_BENCH_WRK (wrk), ZORV_BENCH_WRK_CPUS (a
  /// taskset CPU list, none by default).
  inline WrkResult runWrk(const QString& url, const QStringList& headers,
                          const std::function<void(const std::function<bool()>&)>& pump)
  {
    WrkResult result;
    QStringList arguments{QStringLiteral("-t%1").arg(envInt("ZORV_BENCH_WRK_THREADS", 2)),
                          QStringLiteral("-c%1").arg(envInt("ZORV_BENCH_WRK_CONNECTIONS", 8)),
                          QStringLiteral("-d%1s").arg(envInt("ZORV_BENCH_WRK_SECONDS", 5))};
    for (const QString& header : headers)
      arguments << QStringLiteral("-H") << header;
    arguments << url;
    QString program = envText("ZORV_BENCH_WRK", QStringLiteral("wrk"));
    if (const QString cpus = qEnvironmentVariable("ZORV_BENCH_WRK_CPUS"); !cpus.isEmpty())
    {
      arguments.prepend(program);
      arguments.prepend(cpus);
      arguments.prepend(QStringLiteral("-c"));
      program = QStringLiteral("taskset");
    }
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
    {
      result.error = QStringLiteral("wrk did not start");
      return result;
    }
    QByteArray output;
    pump([&] {
      output += process.readAllStandardOutput();
      return process.state() == QProcess::NotRunning;
    });
    output += process.readAllStandardOutput();
    const QString text = QString::fromUtf8(output);
    const QRegularExpressionMatch rate = QRegularExpression(QStringLiteral("Requests/sec:\\s*([0-9.]+)")).match(text);
    if (!rate.hasMatch())
    {
      result.error = QStringLiteral("unexpected wrk output: ") + text;
      return result;
    }
    result.requestsPerSecond = rate.captured(1).toDouble();
    result.bytesPerSecond = transferRate(text);
    const QRegularExpressionMatch errors =
      QRegularExpression(QStringLiteral("Non-2xx or 3xx responses:\\s*([0-9]+)")).match(text);
    if (errors.hasMatch())
      result.non2xx = errors.captured(1).toLongLong();
    return result;
  }
} // namespace CalloryBench
