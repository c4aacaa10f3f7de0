// Brisko/PerformanceLogWriter.hpp - the background writer of a transport's performance log.
//
// A CSV file with one row per second of per-stream round trips and traffic.
// Rows are made on the transport's thread and written on a background
// scheduler's thread every 2 seconds.
#pragma once

#include <Brisko/PerformanceLogRow.hpp>
#include <Torvik/executors/Task.hpp>

#include <memory>

class QString;
class QStringList;

namespace Brisko
{
  class PerformanceLogWriter : public Torvik::Task
  {
  public:
    using LogRow = PerformanceLogRow;

    /// Rows waiting beyond this are dropped until the writer catches up.
    static constexpr int MAX_WAITING_ROWS = 1000;

    /// The file is "Logs/performance-log-<start time>-<pid>-<name>.csv" in the
    /// current directory; the start time is taken once per process.
    PerformanceLogWriter(const QString& name, const QStringList& columns);
    ~PerformanceLogWriter() override;

    void doTask() override;

    /// Transport's thread: stamps the row's delta seconds and queues it,
    /// or drops it when MAX_WAITING_ROWS wait already.
    void addRow(std::shared_ptr<LogRow> row);

    [[nodiscard]] QString fileName() const;
    [[nodiscard]] QStringList columns() const;
    [[nodiscard]] int waitingRows() const;

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
