#include <Brisko/PerformanceLogWriter.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <vector>

namespace
{
  /// The local start time of the first writer of the process, "yyyy-MM-ddTHH-mm-ss".
  const QString& processStartText()
  {
    static const QString text = QDateTime::currentDateTime()
                                  .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                                  .replace(QLatin1Char(':'), QLatin1Char('-'));
    return text;
  }

  QByteArray numberText(float value) { return QByteArray::number(double(value), 'g', 6); }
}

namespace Brisko
{
  class PerformanceLogWriter::D
  {
  public:
    QFile file;
    Torvik::TimeStamp previousRow;
    QStringList columns;
    mutable Torvik::Mutex mutex;
    std::vector<std::shared_ptr<LogRow>> rows;
  };

  PerformanceLogWriter::PerformanceLogWriter(const QString& name, const QStringList& columns)
    : Torvik::Task(500.0f), d(std::make_unique<D>())
  {
    d->columns = columns;
    QDir().mkpath(QStringLiteral("Logs"));
    d->file.setFileName(QStringLiteral("Logs/performance-log-%1-%2-%3.csv")
                          .arg(processStartText())
                          .arg(QCoreApplication::applicationPid())
                          .arg(name));
  }

  PerformanceLogWriter::~PerformanceLogWriter() = default;

  void PerformanceLogWriter::doTask()
  {
    if (!d->file.isOpen())
    {
      if (!d->file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      {
        Torvik::Trace::error("PerformanceLogWriter::doTask # Could not open %s for writing",
                             d->file.fileName().toUtf8().constData());
        setFinished();
        return;
      }
      QByteArray header = "secondsUtc,deltaSeconds";
      for (const QString& column : d->columns)
        header += ',' + column.toUtf8();
      header += '\n';
      d->file.write(header);
      d->file.flush();
    }
    scheduleFromNowSecs(2.0);

    std::vector<std::shared_ptr<LogRow>> rows;
    {
      Torvik::Guard guard(d->mutex);
      rows.swap(d->rows);
    }
    QByteArray text;
    for (const auto& row : rows)
    {
      text += QByteArray::number(qlonglong(row->seconds)) + ',' + numberText(row->deltaSeconds);
      for (float value : row->values)
        text += ',' + numberText(value);
      text += '\n';
    }
    if (!text.isEmpty())
    {
      d->file.write(text);
      d->file.flush();
    }
  }

  void PerformanceLogWriter::addRow(std::shared_ptr<LogRow> row)
  {
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    row->deltaSeconds = d->previousRow.value() == 0 ? 1.0f : float((now - d->previousRow).secondsD());
    d->previousRow = now;
    Torvik::Guard guard(d->mutex);
    if (int(d->rows.size()) <= MAX_WAITING_ROWS)
      d->rows.push_back(std::move(row));
  }

  QString PerformanceLogWriter::fileName() const { return d->file.fileName(); }

  QStringList PerformanceLogWriter::columns() const { return d->columns; }

  int PerformanceLogWriter::waitingRows() const
  {
    Torvik::Guard guard(d->mutex);
    return int(d->rows.size());
  }
}
