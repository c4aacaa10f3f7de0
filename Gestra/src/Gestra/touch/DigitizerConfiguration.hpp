// Gestra/touch/DigitizerConfiguration.hpp - each digitizer's transformation, smoothing and input path.
#pragma once

#include <Gestra/touch/InputDevice.hpp>

#include <Geomi/Matrix3T.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <list>
#include <map>
#include <optional>

namespace Torvik
{
  template <typename T>
  class ChunkT;
  class Variant;
}

namespace Gestra
{
  /// The configuration of one digitizer.
  struct NativeTouchConfig
  {
    /// The digitizer id the configuration was made for.
    QString id;
    /// Projective map from the digitizer's raw coordinates to desktop coordinates.
    Geomi::Matrix3T<float> transform;
    /// Smoothing strength, 0 to 1.
    float filterStrength = 0.0f;
    DeviceRect deviceRect;
    /// Only events of the raw input path count for this digitizer.
    bool rawInput = false;
  };

  /// The configurations of the digitizers that sent a contact, made on a
  /// handle's first event from the digitizer's own "NativeTouch" section or
  /// automatically from its display rectangle. The native touch source owns
  /// one and calls it with its mutex held.
  class DigitizerConfiguration
  {
  public:
    /// The general values every digitizer starts from.
    void setDefaults(float filterStrength, bool rawInput);
    float filterStrength() const { return m_filterStrength; }
    bool rawInput() const { return m_rawInput; }
    /// Adds a digitizer's own section under its cleaned "digitizer-id"; a
    /// section without one is refused (false, with an error).
    bool addSection(const Torvik::ChunkT<Torvik::Variant>& section);

    /// The configuration of a device handle, made on first use, or null
    /// (also remembered) when the device is unknown or cannot be configured.
    NativeTouchConfig* nativeTouchConfig(uint64_t device);

    static std::optional<NativeTouchConfig> makeConfiguration(const InputDevice& device,
                                                              const Torvik::ChunkT<Torvik::Variant>& section,
                                                              float filterStrength, bool rawInput, const QString& id);
    static std::optional<NativeTouchConfig> autoConfigure(const InputDevice& device, float filterStrength,
                                                          bool rawInput);

    /// Every configuration made so far, in order of creation.
    const std::list<NativeTouchConfig>& configs() const { return m_configs; }

  private:
    float m_filterStrength = 0.0f;
    bool m_rawInput = false;
    std::map<QString, Torvik::ChunkT<Torvik::Variant>> m_sections;
    // Elements never move: the cache points into the list.
    std::list<NativeTouchConfig> m_configs;
    std::map<uint64_t, NativeTouchConfig*> m_cache;
  };
}
