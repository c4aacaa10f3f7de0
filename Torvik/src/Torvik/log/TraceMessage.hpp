// Torvik/log/TraceMessage.hpp - the log record that every trace filter receives.
#pragma once

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Torvik::Trace
{
  struct Message
  {
    Severity severity = INFO;
    /// The module name given by the caller; empty when none was given.
    QByteArray module;
    /// The formatted text.
    QString text;
    /// 0 until the first filter that prints the message stamps it; later
    /// filters then print the same moment.
    TimeStamp time;
  };
}
