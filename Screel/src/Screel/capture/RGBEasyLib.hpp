// Screel/capture/RGBEasyLib.hpp - Datapath capture cards through the
// "rgbeasy" library, loaded at run time when present.
//
// The discovery hands every video input to `identify`; an input recognised
// as a card input pairs only with an audio input that names the same card
// input, and its source reports the card's signal. Without the library no
// input is recognised. All calls come from the monitor's task thread within
// a scan.
#pragma once

#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <memory>

class QLibrary;

namespace Screel
{
  struct AudioInput;
  struct VideoInput;
  class Source;

  class RGBEasyLib
  {
  public:
    /// The size of the input information record and the offset of its name.
    static constexpr int InputInfoSize = 316;
    static constexpr int InputInfoNameOffset = 48;

    ~RGBEasyLib();
    RGBEasyLib(const RGBEasyLib&) = delete;
    RGBEasyLib& operator=(const RGBEasyLib&) = delete;

    /// The process's library object, created unloaded when nobody holds one.
    static std::shared_ptr<RGBEasyLib> instance();

    /// Loads the library, resolves every entry point and starts the driver;
    /// on any failure (logged) no input is recognised. Once per object.
    void initialise();
    /// Sets `rgbIndex` and `rgbDeviceName` of a card input.
    void identify(VideoInput& video);
    /// 100000 for an audio input that names the card input and its number, else 0.
    float scorePair(const VideoInput& video, const AudioInput& audio) const;
    std::unique_ptr<Source> createSource(const VideoInput& video, const AudioInput& audio);

    [[nodiscard]] uint32_t inputCount() const;

    /// The file objects created from now on load instead of "rgbeasy";
    /// empty restores it.
    static void setLibraryNameForTesting(const QString& name);

  private:
    friend class RGBEasySource;
    RGBEasyLib();

    using LoadFn = uint32_t (*)(uint64_t* handle);
    using FreeFn = uint32_t (*)(uint64_t handle);
    using NumberOfInputsFn = uint32_t (*)(uint32_t* count);
    using InputInfoFn = uint32_t (*)(uint32_t index, void* info);
    using SignalTypeFn = uint32_t (*)(uint32_t index, uint32_t* signalType, uint32_t* width, uint32_t* height,
                                      uint32_t* refreshRate);

    uint32_t m_inputCount = 0;
    uint64_t m_handle = 0;
    std::array<void*, 299> m_entryPoints{};
    std::unique_ptr<QLibrary> m_library;
    /// Loaded by this object's `initialise`.
    bool m_loaded = false;
    std::weak_ptr<RGBEasyLib> m_self;
  };
}
