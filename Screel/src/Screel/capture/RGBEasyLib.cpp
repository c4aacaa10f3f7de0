/*
 * Loads the "rgbeasy" library at run time and uses it to recognise Datapath inputs, pair them with
 * audio and read their signal. `initialise` comes first: it fills the entry point table, the
 * driver handle and the input count, and while the count is zero `identify` leaves inputs
 * untouched. `identify` writes the card index and name into the video input, and both the pair
 * score and the source's signal query build on them. Sources hold the library object weakly and
 * call through its table.
 */
#include <Screel/capture/CaptureSource.hpp>
#include <Screel/capture/RGBEasyEntryPointsPrivate.hpp>
#include <Screel/capture/RGBEasyLib.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/WeakSingleton.hpp>

#include <QtCore/QLibrary>
#include <QtCore/QRegularExpression>

#include <cstring>
#include <mutex>

namespace Screel
{
  namespace
  {
    constinit Torvik::WeakSingleton<RGBEasyLib> s_rgbEasy;

    std::mutex s_rgbLibraryNameMutex;
    QString s_rgbLibraryName;

    QString rgbLibraryName()
    {
      // The name is copied out under the lock when a library object is constructed; a later change
      // does not reach that object.
      std::lock_guard lock(s_rgbLibraryNameMutex);
      return s_rgbLibraryName.isEmpty() ? QStringLiteral("rgbeasy") : s_rgbLibraryName;
    }

    /// A separate number, leading zeros left out: the 1-based input number.
    const QRegularExpression& rgbNumberPattern()
    {
      // "Input 02" captures "2", while digits glued to a letter, as in "HD60", have no word
      // boundary before them and do not match.
      static const QRegularExpression pattern(QStringLiteral("\\b0*(\\d+)\\b"));
      return pattern;
    }

    // The result is a slot of `m_entryPoints`, which is filled in the order of `names`; -1 means
    // the name is not in the table.
    int rgbEntryIndex(const char* name)
    {
      for (size_t i = 0; i < RGBEasyEntryPoints::names.size(); ++i)
        if (std::strcmp(RGBEasyEntryPoints::names[i], name) == 0)
          return int(i);
      return -1;
    }

    const int s_rgbLoad = rgbEntryIndex("RGBLoad");
    const int s_rgbFree = rgbEntryIndex("RGBFree");
    const int s_rgbNumberOfInputs = rgbEntryIndex("RGBGetNumberOfInputs");
    const int s_rgbInputInfo = rgbEntryIndex("RGBGetInputInfoA");
    const int s_rgbSignalType = rgbEntryIndex("RGBGetInputSignalType");
  }

  /// A Datapath card input: announced while the card sees a signal.
  class RGBEasySource : public Source
  {
  public:
    RGBEasySource(const VideoInput& video, const AudioInput& audio, std::weak_ptr<RGBEasyLib> library)
      : Source(video, audio), m_library(std::move(library))
    {
    }

    SignalInfo signalInfo() const override
    {
      SignalInfo info;
      info.size = {0, 0};
      info.present = false;
      const std::shared_ptr<RGBEasyLib> library = m_library.lock();
      // The slot stays null until the whole table was resolved, so without a usable library no
      // call is made.
      if (!library || !library->m_entryPoints[size_t(s_rgbSignalType)])
      {
        m_warned = true;
        return info;
      }
      uint32_t signalType = 0;
      uint32_t width = 0;
      uint32_t height = 0;
      uint32_t refreshRate = 0;
      auto query = reinterpret_cast<RGBEasyLib::SignalTypeFn>(library->m_entryPoints[size_t(s_rgbSignalType)]);
      // Zero means success here, as in the other calls of this library.
      if (query(uint32_t(video.rgbIndex), &signalType, &width, &height, &refreshRate) == 0)
      {
        m_warned = false;
        info.size = {int(width), int(height)};
        // Signal types 0 and 6 count as no signal even when the query succeeds and returns a size.
        info.present = signalType != 0 && signalType != 6;
        return info;
      }
      if (!m_warned)
      {
        Torvik::Trace::warning("RGBEasyMonitor # RGBGetInputSignalType failed");
        m_warned = true;
      }
      return info;
    }

  private:
    // Set after a failed query was logged, cleared by a successful one.
    mutable bool m_warned = false;
    std::weak_ptr<RGBEasyLib> m_library;
  };

  RGBEasyLib::RGBEasyLib() : m_library(std::make_unique<QLibrary>(rgbLibraryName())) {}

  RGBEasyLib::~RGBEasyLib()
  {
    // The driver is freed before the library is unloaded, because the function that frees it lives
    // in that library.
    if (m_handle != 0 && m_entryPoints[size_t(s_rgbFree)])
      reinterpret_cast<FreeFn>(m_entryPoints[size_t(s_rgbFree)])(m_handle);
    // Also true where resolving or starting the driver failed after the load, so those cases are
    // unloaded too.
    if (m_loaded)
      m_library->unload();
  }

  std::shared_ptr<RGBEasyLib> RGBEasyLib::instance()
  {
    return s_rgbEasy.instance([] {
      std::shared_ptr<RGBEasyLib> created(new RGBEasyLib);
      // The object keeps a weak reference to itself for `createSource` to hand out; a shared one
      // would keep it alive for good.
      created->m_self = created;
      return created;
    });
  }

  void RGBEasyLib::setLibraryNameForTesting(const QString& name)
  {
    std::lock_guard lock(s_rgbLibraryNameMutex);
    s_rgbLibraryName = name;
  }

  void RGBEasyLib::initialise()
  {
    // A load that succeeded is not repeated even if a later step failed; after a failed load
    // another call would try again.
    if (m_loaded)
      return;
    // Whether the library is mapped in the process says nothing here: this
    // object loads and resolves it once on its own account.
    if (!m_library->load())
    {
      Torvik::Trace::info("Datapath Vision support is disabled, %s", m_library->errorString().toUtf8().constData());
      return;
    }
    m_loaded = true;
    // Filled locally and copied only when complete, so `m_entryPoints` is either fully resolved or
    // all null.
    std::array<void*, 299> resolved{};
    for (size_t i = 0; i < RGBEasyEntryPoints::names.size(); ++i)
    {
      resolved[i] = reinterpret_cast<void*>(m_library->resolve(RGBEasyEntryPoints::names[i]));
      if (!resolved[i])
      {
        Torvik::Trace::error("RGBEasyMonitor # Failed to resolve %s: %s", RGBEasyEntryPoints::names[i],
                             m_library->errorString().toUtf8().constData());
        return;
      }
    }
    m_entryPoints = resolved;
    uint64_t handle = 0;
    if (reinterpret_cast<LoadFn>(m_entryPoints[size_t(s_rgbLoad)])(&handle) != 0)
    {
      m_handle = 0;
      Torvik::Trace::error("RGBEasyMonitor # Failed to initialize RGB driver");
      return;
    }
    m_handle = handle;
    uint32_t count = 0;
    if (reinterpret_cast<NumberOfInputsFn>(m_entryPoints[size_t(s_rgbNumberOfInputs)])(&count) != 0)
    {
      Torvik::Trace::error("RGBEasyMonitor # Failed to get the number of inputs");
      // The driver stays started and its handle is still freed by the destructor; the zero count
      // alone turns recognition off.
      count = 0;
    }
    m_inputCount = count;
  }

  void RGBEasyLib::identify(VideoInput& video)
  {
    // Zero also stands for every failed step of `initialise`, so past this line the entry points
    // are resolved.
    if (m_inputCount == 0)
      return;
    const QRegularExpressionMatch number = rgbNumberPattern().match(video.name);
    // A number too long for an int is no input number.
    bool ok = false;
    // Names count from 1 and the library from 0: "Input 02" gives index 1. Without a number `ok`
    // stays false and the index becomes -1.
    const int candidate = number.hasMatch() ? number.captured(1).toInt(&ok) - 1 : -1;
    const int index = ok ? candidate : -1;
    // The record is zeroed but for its size; the name is read only within it.
    alignas(8) uint8_t info[InputInfoSize] = {};
    const uint32_t size = InputInfoSize;
    std::memcpy(info, &size, sizeof(size));
    if (reinterpret_cast<InputInfoFn>(m_entryPoints[size_t(s_rgbInputInfo)])(uint32_t(index), info) != 0)
      return;
    const char* text = reinterpret_cast<const char*>(info + InputInfoNameOffset);
    // The bound is 316 - 48 = 268 bytes, so a name without a terminator is not read past the
    // record.
    const QString name = QString::fromLocal8Bit(text, int(strnlen(text, size_t(InputInfoSize - InputInfoNameOffset))));
    // The number in the name is only a guess; the input is accepted when its name also contains
    // the name the driver gives for that index.
    if (video.name.contains(name))
    {
      video.rgbIndex = index;
      video.rgbDeviceName = name;
    }
  }

  float RGBEasyLib::scorePair(const VideoInput& video, const AudioInput& audio) const
  {
    const QRegularExpression number(QStringLiteral("\\b0*%1\\b").arg(video.rgbIndex + 1));
    if (audio.name.contains(video.rgbDeviceName) && number.match(audio.name).hasMatch())
      return 100000.0f;
    return 0.0f;
  }

  std::unique_ptr<Source> RGBEasyLib::createSource(const VideoInput& video, const AudioInput& audio)
  {
    auto source = std::make_unique<RGBEasySource>(video, audio, m_self);
    source->size = {0, 0};
    source->active = false;
    return source;
  }

  uint32_t RGBEasyLib::inputCount() const { return m_inputCount; }
}
