// TestLogCapture.hpp - records the log messages raised while a test runs, so
// that tests can check the exact texts of the errors they expect.
#pragma once

#include <Torvik/LambdaFilter.hpp>
#include <Torvik/Trace.hpp>
#include <Torvik/TraceFilter.hpp>
#include <Torvik/TraceMessage.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace AttrixTest
{
  /// Captures (and hides) every message logged while it is installed.
  class LogCapture
  {
  public:
    LogCapture()
    {
      // Until logging is initialised messages are only queued.
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>());
      filter_ = Torvik::Trace::addFilter(
        [this](Torvik::Trace::Message& message) {
          std::lock_guard lock(mutex_);
          texts_ << message.text;
          severities_.push_back(message.severity);
          return true;
        },
        -1000.0f);
    }
    ~LogCapture() { Torvik::Trace::removeFilter(filter_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList texts() const
    {
      std::lock_guard lock(mutex_);
      return texts_;
    }

    /// The texts logged at ERROR severity.
    QStringList errors() const
    {
      std::lock_guard lock(mutex_);
      QStringList result;
      for (int i = 0; i < texts_.size(); ++i)
      {
        if (severities_[size_t(i)] == Torvik::Trace::ERROR)
        {
          result << texts_[i];
        }
      }
      return result;
    }

    void clear()
    {
      std::lock_guard lock(mutex_);
      texts_.clear();
      severities_.clear();
    }

  private:
    mutable std::mutex mutex_;
    QStringList texts_;
    std::vector<Torvik::Trace::Severity> severities_;
    std::shared_ptr<Torvik::Trace::Filter> filter_;
  };
}
