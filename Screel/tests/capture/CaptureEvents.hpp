// Records the capture monitor's events as text lines, from any thread.
#pragma once

#include <Screel/capture/VideoCaptureMonitor.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QStringList>

#include <mutex>

namespace ScreelCaptureTest
{
  /// Lines "added <device> <w>x<h> <name>", "changed <device> <w>x<h>" and
  /// "removed <device>", in the order the monitor sent them.
  class EventLog
  {
  public:
    // The listeners keep a plain `this` and nothing here takes them off again, so the monitor must
    // send no event once the log is destroyed.
    explicit EventLog(Screel::VideoCaptureMonitor& monitor)
    {
      monitor.eventAddListenerBd("source-added", [this](Torvik::BinaryData& data) {
        QByteArray device;
        QByteArray name;
        data.readString(device);
        // The fields have to be read in the order they were packed: device, size, name. Reading
        // the name earlier would take the size's bytes for a string.
        const Geomi::Vector2T<int> size = data.readVector2Int32();
        data.readString(name);
        add(QStringLiteral("added %1 %2x%3 %4")
              .arg(QString::fromUtf8(device))
              .arg(size.x)
              .arg(size.y)
              .arg(QString::fromUtf8(name)));
      });
      monitor.eventAddListenerBd("resolution-changed", [this](Torvik::BinaryData& data) {
        QByteArray device;
        data.readString(device);
        const Geomi::Vector2T<int> size = data.readVector2Int32();
        add(QStringLiteral("changed %1 %2x%3").arg(QString::fromUtf8(device)).arg(size.x).arg(size.y));
      });
      monitor.eventAddListenerBd("source-removed", [this](Torvik::BinaryData& data) {
        QByteArray device;
        data.readString(device);
        add(QStringLiteral("removed %1").arg(QString::fromUtf8(device)));
      });
    }

    /// The lines so far; forgets them.
    QStringList take()
    {
      // Copying and clearing under one lock means that a line added meanwhile by another thread
      // lands in this result or in the next one, and is neither lost nor given twice.
      std::lock_guard<std::mutex> guard(m_mutex);
      QStringList lines = m_lines;
      m_lines.clear();
      return lines;
    }

  private:
    void add(const QString& line)
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_lines << line;
    }

    std::mutex m_mutex;
    QStringList m_lines;
  };

  inline QStringList describe(const QList<Screel::VideoCaptureMonitor::VideoSource>& sources)
  {
    QStringList lines;
    for (const auto& s : sources)
      lines << QStringLiteral("%1 %2x%3 %4").arg(QString::fromUtf8(s.device)).arg(s.size.x).arg(s.size.y).arg(s.name);
    return lines;
  }
}
