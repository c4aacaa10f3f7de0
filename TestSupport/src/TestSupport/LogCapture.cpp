// TestSupport/LogCapture.cpp - the log capture's filter and its record.
#include <TestSupport/LogCapture.hpp>

#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <algorithm>
#include <mutex>

namespace TestSupport
{
  struct LogCapture::D
  {
    // The filter runs on every logging thread; the test thread reads.
    mutable std::mutex mutex;
    std::vector<Torvik::Trace::Message> messages;
    std::shared_ptr<Torvik::Trace::Filter> filter;
  };

  LogCapture::Options LogCapture::defaultOptions() { return Options{-1000.0f, true, true, {}}; }

  LogCapture::LogCapture() : LogCapture(defaultOptions()) {}

  LogCapture::LogCapture(const Options& options) : d(std::make_unique<D>())
  {
    if (options.startLogging)
      Torvik::Trace::initialize(options.startFlags);
    D* state = d.get();
    const bool consume = options.consume;
    d->filter = Torvik::Trace::addFilter(
      [state, consume](Torvik::Trace::Message& message) {
        std::lock_guard lock(state->mutex);
        state->messages.push_back(message);
        return consume;
      },
      options.priority);
  }

  LogCapture::~LogCapture()
  {
    // Once removed, no logging thread is inside the filter any more (removal
    // takes the filter table's exclusive lock), so the record may go.
    Torvik::Trace::removeFilter(d->filter);
  }

  std::vector<Torvik::Trace::Message> LogCapture::messages() const
  {
    std::lock_guard lock(d->mutex);
    return d->messages;
  }

  // The captured lines of one severity, or of every severity when
  // `severity` is null, taken under the capture's lock.
  QStringList LogCapture::select(const Torvik::Trace::Severity* severity) const
  {
    std::lock_guard lock(d->mutex);
    QStringList result;
    for (const auto& message : d->messages)
    {
      if (!severity || message.severity == *severity)
        result << message.text;
    }
    return result;
  }

  QStringList LogCapture::texts() const { return select(nullptr); }

  QStringList LogCapture::texts(Torvik::Trace::Severity severity) const { return select(&severity); }

  bool LogCapture::contains(const QString& part) const
  {
    const QStringList lines = select(nullptr);
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(part); });
  }

  bool LogCapture::contains(Torvik::Trace::Severity severity, const QString& part) const
  {
    const QStringList lines = select(&severity);
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(part); });
  }

  void LogCapture::clear()
  {
    std::lock_guard lock(d->mutex);
    d->messages.clear();
  }
} // namespace TestSupport
