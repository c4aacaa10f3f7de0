/*
 * Implements what all decoders share: the back-end table, the list of live decoders, the
 * observable state and control of the playback rate. The table and the list are process-wide; the
 * list holds weak pointers under a mutex, so it does not keep a decoder alive. A new decoder's
 * thread enters childLoop, which lets go of the previous decoder and then hands control to the
 * back end's runDecoder. At the end, shutdown closes the listed decoders and waits for their
 * threads within one common time budget.
 */
#include <Screel/framework/AVDecoder.hpp>

#include <Screel/framework/AVDecoderRegistryPrivate.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <typeinfo>
#include <vector>

#include <unistd.h>

namespace Screel
{
  namespace
  {
    struct QStringLess
    {
      bool operator()(const QString& a, const QString& b) const { return a < b; }
    };

    // A function-local static is built on first use, so back ends can register during static
    // initialisation in whatever order their files run.
    std::map<QString, AVDecoder::Factory, QStringLess>& backendTable()
    {
      static std::map<QString, AVDecoder::Factory, QStringLess> table;
      return table;
    }

    struct LiveDecoders
    {
      Torvik::Mutex mutex{false};
      std::vector<std::weak_ptr<AVDecoder>> list;
    };

    LiveDecoders& liveDecoders()
    {
      static LiveDecoders live;
      return live;
    }

    // The tolerance is relative to the smaller magnitude: 29.0 and 29.0 + 1e-12 are equal, 29.97
    // and 30.0 are not. Zero equals only zero, and NaN equals nothing.
    bool fuzzyEqual(double a, double b)
    {
      return std::abs(a - b) * 1000000000000.0 <= std::min(std::abs(a), std::abs(b));
    }

    bool matchesV4L2Name(const QString& path)
    {
      // \A and \z bind the whole string; $ would also accept a trailing newline. At least one
      // digit is needed, so /dev/video alone does not match.
      static const QRegularExpression pattern(QStringLiteral("\\A/dev/(vtx|video|radio|vbi)[0-9]+\\z"));
      return pattern.match(path).hasMatch();
    }

    /// The target of the link at `path` made absolute against the link's
    /// folder (udev's links are relative), or empty when it is no link.
    QString linkTarget(const QString& path)
    {
      const QByteArray name = path.toLocal8Bit();
      char buffer[4096];
      // Length 0 or less covers a missing path as well as one that is no link. readlink adds no
      // terminator, so the length is passed on explicitly.
      const ssize_t length = ::readlink(name.constData(), buffer, sizeof(buffer) - 1);
      if (length <= 0)
        return {};
      const QString target = QString::fromLocal8Bit(buffer, int(length));
      if (target.startsWith('/'))
        return QDir::cleanPath(target);
      // For /dev/v4l/by-id/cam pointing to ../../video0, this joins /dev/v4l/by-id/../../video0
      // and cleans it to /dev/video0.
      return QDir::cleanPath(QFileInfo(path).absolutePath() + '/' + target);
    }
  }

  // The state shared by all back ends. rateSync stays null until a back end sets it; until then
  // the rate reads 1.0 and cannot be changed.
  class AVDecoder::D
  {
  public:
    Attrix::State<AVDecoder::State> state{AVDecoder::STATE_LOADING};
    std::shared_ptr<AVDecoder> previousDecoder;
    std::shared_ptr<AVSync> rateSync;
  };

  bool AVDecoder::VideoStreamHints::operator==(const VideoStreamHints& other) const
  {
    return fuzzyEqual(minFps, other.minFps) && fuzzyEqual(maxFps, other.maxFps) && minWidth == other.minWidth &&
           minHeight == other.minHeight && maxWidth == other.maxWidth && maxHeight == other.maxHeight &&
           preferUncompressed == other.preferUncompressed;
  }

  AVDecoder::AVDecoder() : Torvik::Thread(QStringLiteral("AVDecoder")), m_d(std::make_unique<D>()) {}

  AVDecoder::~AVDecoder() = default;

  // Defaults for back ends without these features: setters return false to report that nothing
  // changed, and the duration is NaN.
  bool AVDecoder::realTimeSeeking() const { return false; }
  bool AVDecoder::setRealTimeSeeking(bool) { return false; }
  bool AVDecoder::isLooping() const { return false; }
  bool AVDecoder::setLooping(bool) { return false; }
  double AVDecoder::duration() const { return std::numeric_limits<double>::quiet_NaN(); }
  QByteArray AVDecoder::audioPannerSourceId() const { return {}; }
  bool AVDecoder::setAudioGain(float) { return false; }
  void AVDecoder::audioTransferDeleted() {}

  void AVDecoder::childLoop()
  {
    // The previous decoder (and the device it holds) goes away here, on this
    // thread, before this decoder opens its source.
    m_d->previousDecoder.reset();
    runDecoder();
  }

  void AVDecoder::addDecoderBackend(const QString& name, Factory factory) { backendTable()[name] = std::move(factory); }

  // The list stays locked during the waits, so addLiveDecoder blocks until shutdown returns.
  void AVDecoder::shutdown(double seconds)
  {
    LiveDecoders& live = liveDecoders();
    Torvik::Guard guard(live.mutex);
    // All are asked to close before the first wait, so the threads wind down in parallel and share
    // the time.
    for (auto& weak : live.list)
      if (auto decoder = weak.lock())
        decoder->close();
    // Written as a negation so that NaN also returns here, after closing but without waiting.
    if (!(seconds > 0))
      return;
    const auto start = std::chrono::steady_clock::now();
    for (auto& weak : live.list)
    {
      auto decoder = weak.lock();
      if (!decoder)
        continue;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double left = (seconds - elapsed) * 1000.0;
      // Each wait gets what is left of the total: with 5 seconds given and 2 used, 3000 ms. Once
      // the budget is spent, each remaining decoder still gets 1 ms, so one that has already ended
      // is not reported as stuck. The cap keeps the conversion to int in range.
      const int ms = left >= 1.0 ? int(std::min(left, double(std::numeric_limits<int>::max()))) : 1;
      if (decoder->waitEnd(ms))
        continue;
      const AVDecoder& stuck = *decoder;
      const QByteArray type = Torvik::StringUtils::demangle(typeid(stuck).name());
      Torvik::Trace::error("AVDecoder::shutdown # %s %s didn't close in %.1lf seconds, giving up", type.constData(),
                           decoder->source().toUtf8().constData(), seconds);
    }
  }

  bool AVDecoder::looksLikeV4L2Device(const QString& path)
  {
    if (matchesV4L2Name(path))
      return true;
    // Only one link is followed, so a link to another link matches only if that second path itself
    // has a device name.
    const QString target = linkTarget(path);
    return !target.isEmpty() && matchesV4L2Name(target);
  }

  int AVDecoder::seek(double seconds, bool accurate)
  {
    return seek(SeekRequest{seconds, SEEK_BY_SECONDS, accurate ? SEEK_FLAG_ACCURATE : 0});
  }

  int AVDecoder::seekRelative(double fraction) { return seek(SeekRequest{fraction, SEEK_RELATIVE, 0}); }

  bool AVDecoder::setPlaybackRate(double rate)
  {
    const std::shared_ptr<AVSync> sync = m_d->rateSync;
    if (!sync)
      return false;
    if (!std::isfinite(rate) || rate <= 0)
      return false;
    // Out-of-range rates are clamped, not refused: 5000 plays at 1000 and the call returns true.
    rate = std::clamp(rate, 0.01, 1000.0);
    // An unchanged rate leaves the clock alone, so repeated calls do not rebase it.
    if (rate == sync->rate())
      return true;
    sync->changeRate(rate, Torvik::TimeStamp::currentTime());
    return true;
  }

  double AVDecoder::playbackRate() const
  {
    const std::shared_ptr<AVSync> sync = m_d->rateSync;
    return sync ? sync->rate() : 1.0;
  }

  // Call this before the thread starts: childLoop resets the same pointer without a lock.
  void AVDecoder::setPreviousDecoder(std::shared_ptr<AVDecoder> previous)
  {
    m_d->previousDecoder = std::move(previous);
  }

  Attrix::State<AVDecoder::State>& AVDecoder::state() { return m_d->state; }
  const Attrix::State<AVDecoder::State>& AVDecoder::state() const { return m_d->state; }

  bool AVDecoder::finished() const
  {
    const State s = m_d->state.state();
    // An error also counts as finished, since both states end decoding; hasError tells them apart.
    return s == STATE_ERROR || s == STATE_FINISHED;
  }

  bool AVDecoder::hasError() const { return m_d->state.state() == STATE_ERROR; }

  bool AVDecoder::isHeaderReady() const
  {
    const State s = m_d->state.state();
    // A finished decoder has had its header, so it still counts; one in error does not.
    return s == STATE_HEADER_READY || s == STATE_READY || s == STATE_FINISHED;
  }

  void AVDecoder::setPlaybackRateSync(std::shared_ptr<AVSync> sync) { m_d->rateSync = std::move(sync); }

  namespace detail
  {
    const AVDecoder::Factory* findDecoderBackend(const QString& name)
    {
      auto& table = backendTable();
      auto it = table.find(name);
      // The pointer stays valid while other names are added, because map nodes do not move.
      // Registering the same name again changes the factory behind it.
      return it == table.end() ? nullptr : &it->second;
    }

    void addLiveDecoder(const std::shared_ptr<AVDecoder>& decoder)
    {
      LiveDecoders& live = liveDecoders();
      Torvik::Guard guard(live.mutex);
      // Pruning on each addition keeps the list from growing with every decoder ever made.
      std::erase_if(live.list, [](const std::weak_ptr<AVDecoder>& weak) { return weak.expired(); });
      live.list.push_back(decoder);
    }

    size_t liveDecoderEntriesForTesting()
    {
      LiveDecoders& live = liveDecoders();
      Torvik::Guard guard(live.mutex);
      // Counts entries as they stand, including those that expired since the last addLiveDecoder.
      return live.list.size();
    }
  }
}
