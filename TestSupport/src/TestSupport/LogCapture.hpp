// TestSupport/LogCapture.hpp - records the log messages raised while a test
// runs, so that tests can check the exact texts and severities they expect.
#pragma once

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>

#include <memory>
#include <vector>

namespace Torvik::Trace
{
  struct Message;
}

namespace TestSupport
{
  /// Installs a Torvik::Trace filter for its lifetime that records every
  /// message reaching it, from any thread; the destructor removes the filter,
  /// so the chain is as it was before.
  class LogCapture
  {
  public:
    struct Options
    {
      /// The filter's place in the chain: lower priorities see messages first.
      float priority;
      /// Hide the recorded messages from the filters after this one (the
      /// console printer), so that expected errors do not clutter the output.
      bool consume;
      /// Start logging first (Torvik::Trace::initialize without flags): until
      /// a process starts it, messages are only queued and reach no filter.
      /// Tests of logging itself, which check that queue, turn this off.
      bool startLogging;
      /// What `initialize` is given when starting logging (the queued
      /// messages replayed, the default filters).
      Torvik::FlagsT<Torvik::Trace::InitFlags> startFlags = {};
    };

    /// The defaults: priority -1000, consuming, starting logging without flags.
    static Options defaultOptions();

    LogCapture();
    explicit LogCapture(const Options& options);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every recorded message, in the order the filter saw them.
    std::vector<Torvik::Trace::Message> messages() const;
    /// The texts of every recorded message.
    QStringList texts() const;
    /// The texts recorded at exactly `severity`.
    QStringList texts(Torvik::Trace::Severity severity) const;
    /// Whether some recorded text contains `part`.
    bool contains(const QString& part) const;
    /// Whether some text recorded at `severity` contains `part`.
    bool contains(Torvik::Trace::Severity severity, const QString& part) const;
    /// Forgets what was recorded so far; recording goes on.
    void clear();

  private:
    QStringList select(const Torvik::Trace::Severity* severity) const;

    struct D;
    std::unique_ptr<D> d;
  };
} // namespace TestSupport
