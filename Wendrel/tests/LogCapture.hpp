// LogCapture.hpp - records the log messages raised while a test runs, so that
// tests can check the exact texts of the warnings and errors they expect.
#pragma once

#include <Torvik/Trace.hpp>
#include <Torvik/TraceFilter.hpp>
#include <Torvik/TraceMessage.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <ostream>
#include <mutex>
#include <vector>

namespace WendrelTest
{
  /// Captures (and hides) every message logged while it is installed.
  class LogCapture
  {
  public:
    LogCapture()
    {
      // Until logging is initialised messages are only queued.
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>());
      m_filter = Torvik::Trace::addFilter(
        [this](Torvik::Trace::Message& message) {
          std::lock_guard lock(m_mutex);
          m_texts << message.text;
          m_severities.push_back(message.severity);
          return true;
        },
        -1000.0f);
    }
    ~LogCapture() { Torvik::Trace::removeFilter(m_filter); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList texts() const
    {
      std::lock_guard lock(m_mutex);
      return m_texts;
    }

    /// The texts logged at one severity.
    QStringList texts(Torvik::Trace::Severity severity) const
    {
      std::lock_guard lock(m_mutex);
      QStringList result;
      for (int i = 0; i < m_texts.size(); ++i) {
        if (m_severities[size_t(i)] == severity)
          result << m_texts[i];
      }
      return result;
    }

    void clear()
    {
      std::lock_guard lock(m_mutex);
      m_texts.clear();
      m_severities.clear();
    }

  private:
    mutable std::mutex m_mutex;
    QStringList m_texts;
    std::vector<Torvik::Trace::Severity> m_severities;
    std::shared_ptr<Torvik::Trace::Filter> m_filter;
  };
}

// Readable failure output for lists of texts.
inline void PrintTo(const QStringList& list, std::ostream* out)
{
  *out << '[';
  for (int i = 0; i < list.size(); ++i)
    *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
  *out << ']';
}
