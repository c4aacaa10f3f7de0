#include <Screel/ndi/NdiApi.hpp>
#include <Screel/ndi/NdiDecoder.hpp>
#include <Screel/ndi/NdiRuntime.hpp>
#include <Screel/ndi/NdiSourceProvider.hpp>

#include <Torvik/log/Trace.hpp>

#include <mutex>

namespace Screel
{
  namespace
  {
    Ndi::FindHandle ndiFinder(void* finder) { return static_cast<Ndi::FindHandle>(finder); }
  }

  NdiSourceProvider::~NdiSourceProvider()
  {
    if (m_finder)
      m_runtime->api().findDestroy(ndiFinder(m_finder));
  }

  std::shared_ptr<NdiSourceProvider> NdiSourceProvider::create(std::shared_ptr<NdiRuntime> runtime,
                                                               const QString& groups)
  {
    if (!runtime)
      return {};
    std::shared_ptr<NdiSourceProvider> provider(new NdiSourceProvider);
    provider->m_runtime = std::move(runtime);
    provider->m_groups = groups.toUtf8();
    Ndi::FindCreate settings;
    settings.showLocalSources = true;
    settings.groups = provider->m_groups.isEmpty() ? nullptr : provider->m_groups.constData();
    settings.extraAddresses = nullptr;
    provider->m_finder = provider->m_runtime->api().findCreate(settings);
    if (!provider->m_finder)
    {
      Torvik::Trace::error("NdiSourceProvider # NDIlib_find_create_v2 failed, NDI sources will not be listed");
      return {};
    }
    return provider;
  }

  QList<VideoCaptureMonitor::VideoSource> NdiSourceProvider::poll()
  {
    QList<VideoCaptureMonitor::VideoSource> list;
    if (!m_finder)
      return list;
    uint32_t count = 0;
    const Ndi::Source* sources = m_runtime->api().findCurrentSources(ndiFinder(m_finder), count);
    if (!sources)
      return list;
    for (uint32_t i = 0; i < count; ++i)
    {
      if (!sources[i].name)
        continue;
      VideoCaptureMonitor::VideoSource source;
      source.device = QByteArray(deviceScheme()) + QByteArray(sources[i].name);
      source.name = QString::fromUtf8(sources[i].name);
      source.size = {0, 0};
      list << source;
    }
    return list;
  }

  const char* NdiSourceProvider::deviceScheme() { return "ndi://"; }

  QString NdiSourceProvider::sourceNameFromDevice(const QByteArray& device)
  {
    const QByteArray scheme(deviceScheme());
    if (!device.startsWith(scheme))
      return {};
    return QString::fromUtf8(device.mid(scheme.size()));
  }

  void initNdiInput(const QString& groups)
  {
    static std::mutex mutex;
    static bool done = false;
    static std::shared_ptr<VideoCaptureMonitor> heldMonitor;
    std::lock_guard lock(mutex);
    if (done)
      return;
    NdiDecoder::registerBackend();
    auto runtime = NdiRuntime::acquire();
    if (!runtime)
    {
      Torvik::Trace::debug("initNdiInput # NDI runtime unavailable, NDI inputs disabled: %s",
                           runtime.error().toUtf8().constData());
      done = true;
      return;
    }
    std::shared_ptr<NdiSourceProvider> provider = NdiSourceProvider::create(*runtime, groups);
    if (!provider)
      return;
    // The monitor lives until the process ends, so the provider keeps being polled.
    heldMonitor = VideoCaptureMonitor::instance();
    if (!heldMonitor)
    {
      Torvik::Trace::error("initNdiInput # no VideoCaptureMonitor, NDI inputs not registered");
      return;
    }
    heldMonitor->addProvider(provider);
    Torvik::Trace::info("NDI inputs enabled (%s)", (*runtime)->version().constData());
    done = true;
  }
}
