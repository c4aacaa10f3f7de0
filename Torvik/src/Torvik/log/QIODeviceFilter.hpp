// Torvik/log/QIODeviceFilter.hpp - writes messages to a Qt I/O device.
#pragma once

#include <Torvik/log/TraceFilter.hpp>

#include <memory>

class QIODevice;

namespace Torvik::Trace
{
  /// Priority 2000; never consumes. While the device is open, writes
  /// "SEVERITY: module: text\n" (the module part only when there is one) in
  /// UTF-8, without a time. A device without a QObject parent is owned by the
  /// filter and deleted with the last filter (of a filter and its copies)
  /// that refers to it.
  class QIODeviceFilter : public Filter
  {
  public:
    explicit QIODeviceFilter(QIODevice* device);
    QIODeviceFilter(const QIODeviceFilter& other);
    ~QIODeviceFilter() override;

    bool trace(Message& message) override;

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
}
