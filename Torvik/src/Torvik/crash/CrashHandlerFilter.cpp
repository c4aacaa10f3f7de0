/*
 * Formats each log message as one dated text line and writes it into a ring buffer that is
 * attached to crash reports in place. The ring belongs to the filter, so the constructor registers
 * its memory once it exists and the destructor unregisters it before it is freed.
 */
#include <Torvik/crash/CrashHandlerFilter.hpp>

#include <Torvik/crash/AttachmentRingBuffer.hpp>
#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/log/TraceSeverityTagPrivate.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace Torvik::Trace
{
  namespace
  {
    constexpr size_t LineLimit = 8192;
  }

  class CrashHandlerFilter::D
  {
  public:
    // Sized once, from the limit in force when the filter is built.
    CrashHandler::AttachmentRingBuffer ring{CrashHandler::attachmentMaxSize()};
  };

  CrashHandlerFilter::CrashHandlerFilter() : Filter(2000.0f), m_d(std::make_unique<D>())
  {
    CrashHandler::setAttachmentBuffer("Application log", m_d->ring);
  }

  // The body runs before m_d is destroyed, so the range leaves the bag while the memory is still
  // valid.
  CrashHandlerFilter::~CrashHandlerFilter() { CrashHandler::removeAttachment("Application log"); }

  bool CrashHandlerFilter::trace(Message& message)
  {
    // Written back into the message, so whoever sees it afterwards finds the same time.
    if (message.time.value() == 0)
      message.time = TimeStamp::currentTime();
    const time_t seconds = static_cast<time_t>(message.time.seconds());
    struct tm local{};
    localtime_r(&seconds, &local);
    // Fractions count in units of 1/2^24 second: 8388608 gives 500000 microseconds, hence 500
    // milliseconds.
    const int64_t microseconds = (message.time.fractions() * 1000000) >> 24;
    const int milliseconds = static_cast<int>(microseconds / 1000);

    const size_t limit = std::min(m_d->ring.maxDataSize(), LineLimit);
    char line[LineLimit];
    const QByteArray text = message.text.toUtf8();
    int written = 0;
    if (!message.module.isEmpty())
    {
      written = std::snprintf(line, limit, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s> %s%s\n", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                              message.module.constData(), severityTag(message.severity), text.constData());
    }
    else
    {
      written = std::snprintf(line, limit, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s%s\n", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                              severityTag(message.severity), text.constData());
    }
    if (written <= 0)
      return false;
    // A line of the limit or more is cut to its first (limit - 1) bytes, which
    // snprintf already did.
    const size_t length = std::min(static_cast<size_t>(written), limit - 1);
    m_d->ring.write(line, length);
    return false;
  }
}
