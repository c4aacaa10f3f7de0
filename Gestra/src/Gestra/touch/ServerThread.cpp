// Gestra/ServerThread.cpp - the sample server thread and its default loop.
#include <Gestra/touch/ServerThread.hpp>

#include <Gestra/touch/SampleProvider.hpp>

#include <Torvik/formats/BinaryStream.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cerrno>

namespace Gestra
{
  namespace
  {
    // This many writes in a row that end with EPIPE close the stream in weak mode; one write
    // without it starts the count again.
    constexpr int serverThreadWeakFailureLimit = 20;
    constexpr int serverThreadLooseFailureLimit = 100;
  } // namespace

  // A null provider is accepted here only: the loop and `writeNextSample` use it unchecked. A
  // negative latest number becomes 0, so the first wait is for sample 0.
  ServerThread::ServerThread(SampleProvider* provider, std::unique_ptr<Torvik::BinaryStream> stream)
    : Torvik::Thread(QStringLiteral("ZorvServerThread")),
      m_provider(provider),
      m_stream(std::move(stream)),
      m_nextSample(provider ? std::max<int64_t>(provider->latestSampleNumber(), 0) : 0)
  {
  }

  // A subclass must be stopped before its destructor runs. By the time this body runs the derived
  // part is gone, and a loop still going would call the base class's virtual functions.
  ServerThread::~ServerThread()
  {
    if (m_running)
    {
      Torvik::Trace::error("ServerThread was not shut down properly");
      m_running = false;
    }
    waitEnd(0);
  }

  bool ServerThread::setErrorDetection(const char* mode)
  {
    const QByteArray name = QByteArray(mode ? mode : "").toLower();
    // The index of a name is cast to the enum, so this order must match the values of
    // `ErrorDetection`: "weak" is at 2, which is ERROR_DETECTION_WEAK.
    static const char* const names[] = {"strict", "loose", "weak", "none"};
    bool known = false;
    for (int i = 0; i < 4; ++i)
    {
      if (name == names[i])
      {
        m_errorDetection = static_cast<ErrorDetection>(i);
        known = true;
      }
    }
    if (!known)
      Torvik::Trace::error("TCP server: Error detection type \"%s\" is unknown", mode ? mode : "");
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "ServerThread::setErrorDetection # set to %d for %s",
                         int(m_errorDetection), name.constData());
    return known;
  }

  bool ServerThread::start()
  {
    if (m_running)
      return false;
    // Both flags are set before the thread starts; a loop that found `m_running` still false would
    // end at once.
    m_okFlag = true;
    m_running = true;
    run();
    return true;
  }

  // Also false once the loop has ended by itself, because `finish` has then cleared `m_running`.
  bool ServerThread::stop()
  {
    if (!m_running || !isRunning())
      return false;
    m_running = false;
    // The loop sees the cleared flag within one 20 ms wait unless it is blocked on the stream.
    // Closing the stream is meant to free it, and it then gets up to four more seconds.
    if (!waitEnd(1000) && m_stream)
    {
      m_stream->close();
      waitEnd(4000);
    }
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "ServerThread::stop");
    return true;
  }

  void ServerThread::writeNextSample()
  {
    // The mutex is held through the whole write so that the sample cannot change meanwhile; a slow
    // peer therefore holds up the others that need this mutex. The number advances before the
    // write, so a failed sample is not sent again.
    Torvik::Guard guard(m_provider->mutex());
    const int64_t number = m_nextSample++;
    writeSample(static_cast<int>(number));
  }

  void ServerThread::writeSample(int)
  {
    Torvik::Trace::error("ServerThread::writeSampl # Virtual function not defined.");
  }

  // A loop that ends by itself must come through here, or the destructor reports a thread that was
  // not shut down.
  void ServerThread::finish(const char* className)
  {
    m_running = false;
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "ServerThread::childLoop # EXIT (%s)", className);
    if (m_stream)
      m_stream->close();
  }

  void ServerThread::childLoop()
  {
    int failures = 0;
    while (m_running)
    {
      // The short time-out brings the loop back to test `m_running` even when no samples arrive.
      if (!m_provider->waitForSample(m_nextSample, 20))
        continue;
      if (m_errorDetection == ERROR_DETECTION_NONE || m_errorDetection == ERROR_DETECTION_WEAK)
      {
        // A successful call need not reset errno, so an EPIPE left from earlier would be counted
        // against this write.
        errno = 0;
        writeNextSample();
        if (m_errorDetection == ERROR_DETECTION_NONE)
          continue;
        if (errno != EPIPE)
        {
          failures = 0;
          continue;
        }
        Torvik::Trace::info("The socket seems to be broken");
        errno = 0;
        if (++failures >= serverThreadWeakFailureLimit)
        {
          Torvik::Trace::error("Closing the socket");
          break;
        }
        continue;
      }
      if (m_stream->isPendingInput(0))
      {
        char byte = 0;
        errno = 0;
        if (m_stream->read(&byte, 1, true) != 1)
        {
          if (m_errorDetection == ERROR_DETECTION_STRICT && errno == EPIPE)
          {
            Torvik::Trace::error("TCP socket # socket read failure - closing");
            break;
          }
          if (++failures > serverThreadLooseFailureLimit)
          {
            Torvik::Trace::info("TCP socket # Several failures - closing");
            break;
          }
        }
      }
      if (m_stream->isHungUp())
      {
        Torvik::Trace::info("TCP socket hung up - closing");
        break;
      }
      writeNextSample();
      if (failures > 0)
        --failures;
    }
    finish("ServerThread");
  }
} // namespace Gestra
