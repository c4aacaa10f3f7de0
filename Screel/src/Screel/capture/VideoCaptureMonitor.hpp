// Screel/capture/VideoCaptureMonitor.hpp - the one place that knows which
// live video sources exist: capture devices and the sources of registered
// providers, polled by a background task and announced as node events.
#pragma once

#include <Attrix/Node.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace Screel
{
  class CaptureEnumerator;
  struct AudioInput;
  struct VideoInput;

  /// A weakly held singleton, node and task. Each run polls the providers,
  /// then scans the capture devices, and reports what came, changed size or
  /// went as "source-added" (device, size, name), "resolution-changed"
  /// (device, size) and "source-removed" (device). The host adds the task to
  /// a scheduler; each run schedules the next `pollInterval` seconds later.
  class VideoCaptureMonitor : public Attrix::Node, public Torvik::Task
  {
  public:
    struct VideoSource
    {
      /// Identity, and the string a decoder opens.
      QByteArray device;
      QString name;
      /// 0 x 0 when not known.
      Geomi::Vector2T<int> size{0, 0};
    };

    /// A family of sources (network sources, for example).
    class SourceProvider
    {
    public:
      SourceProvider() = default;
      SourceProvider(const SourceProvider&) = default;
      SourceProvider& operator=(const SourceProvider&) = default;
      virtual ~SourceProvider();
      /// The provider's sources as of now; an empty list on failure.
      virtual QList<VideoSource> poll() = 0;
    };

    struct Providers;
    class D;

    /// A monitor over `enumerator`; null: this platform's enumerator.
    /// Applications use `instance`; tests build monitors over fakes.
    explicit VideoCaptureMonitor(std::shared_ptr<CaptureEnumerator> enumerator = {});
    ~VideoCaptureMonitor() override;

    static std::shared_ptr<VideoCaptureMonitor> instance();
    /// The live monitor, if any; never creates one.
    static std::weak_ptr<VideoCaptureMonitor> weakInstance();

    /// Registers a provider (null is ignored); providers are never removed.
    void addProvider(std::shared_ptr<SourceProvider> provider);
    /// Polls every provider and sends the events of their changes.
    void pollProviders();
    /// The providers' sources of the last poll, in `device` order.
    QList<VideoSource> providerSources() const;
    /// The announced capture sources, then `providerSources`. Waits for a
    /// running scan: not to be called from a direct listener of a scan event.
    QList<VideoSource> sources() const;

    /// A pairing hint ("video=...:audio=..." by names or by the published
    /// device string) for the next scan; strings that do not parse are dropped.
    void addHint(const QString& source);
    /// Forgets the designated capture source at the next scan, without an
    /// event, so that it is announced afresh if it is still there.
    void removeSource(const QString& source);

    double pollInterval() const;
    /// Stores the interval; a run scheduled in the future is moved to
    /// `seconds` from now.
    void setPollInterval(double seconds);

    /// One scan of the capture devices, as a run does after the providers.
    void scanForTesting();
    /// The pairing score of two inputs against the current sources and hints.
    float scorePairForTesting(const VideoInput& video, const AudioInput& audio);
    /// The number of pairing hints waiting for the next scan.
    int hintCountForTesting() const;

  private:
    void doTask() override;
    Providers& providers();

    std::unique_ptr<D> d;
    std::shared_ptr<Providers> m_providers;
  };
}
