#include <Gestra/touch/DigitizerConfiguration.hpp>

#include <Gestra/touch/CoordinateMappings.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <array>

namespace Gestra
{
  namespace
  {
    using DcVec = Geomi::Vector2T<float>;

    /// Top-left, bottom-left, bottom-right, top-right of the raw coordinates.
    std::array<DcVec, 4> dcSourceCorners(const InputDevice& device, bool rawInput)
    {
      if (rawInput)
        return {DcVec(0, 0), DcVec(0, 1), DcVec(1, 1), DcVec(1, 0)};
      const DeviceRect& r = device.deviceRect;
      return {DcVec(float(r.left), float(r.top)), DcVec(float(r.left), float(r.bottom)),
              DcVec(float(r.right), float(r.bottom)), DcVec(float(r.right), float(r.top))};
    }

    QString dcSmallestId(const InputDevice& device) { return device.ids.empty() ? QString() : *device.ids.begin(); }
  }

  void DigitizerConfiguration::setDefaults(float filterStrength, bool rawInput)
  {
    m_filterStrength = filterStrength;
    m_rawInput = rawInput;
  }

  bool DigitizerConfiguration::addSection(const Torvik::ChunkT<Torvik::Variant>& section)
  {
    const QString id = cleanDigitizerId(section.get(QStringLiteral("digitizer-id")).getString());
    if (id.isEmpty())
    {
      Torvik::Trace::error("DigitizerConfiguration::addSection # a digitizer section without 'digitizer-id'");
      return false;
    }
    m_sections.insert_or_assign(id, section);
    return true;
  }

  NativeTouchConfig* DigitizerConfiguration::nativeTouchConfig(uint64_t handle)
  {
    if (handle == 0)
      return nullptr;
    auto cached = m_cache.find(handle);
    if (cached != m_cache.end())
      return cached->second;

    std::optional<InputDevice> device;
    if (const std::optional<QString> raw = rawDeviceName(handle))
      device = findDevice(cleanDigitizerId(*raw));
    if (!device)
      device = findDevice(handle);
    if (!device)
    {
      Torvik::Trace::error("NativeTouch # Failed to find device %016llX", static_cast<unsigned long long>(handle));
      m_cache[handle] = nullptr;
      return nullptr;
    }
    for (NativeTouchConfig& config : m_configs)
    {
      if (device->ids.count(config.id))
      {
        m_cache[handle] = &config;
        return &config;
      }
    }
    Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "First touch from %s", qPrintable(device->configIds()));
    std::optional<NativeTouchConfig> made;
    for (const QString& id : device->ids)
    {
      auto section = m_sections.find(id);
      if (section != m_sections.end())
      {
        made = makeConfiguration(*device, section->second, m_filterStrength, m_rawInput, id);
        break;
      }
    }
    if (!made)
      made = autoConfigure(*device, m_filterStrength, m_rawInput);
    if (!made)
    {
      Torvik::Trace::error("NativeTouch # Failed to configure %s", qPrintable(device->configIds()));
      m_cache[handle] = nullptr;
      return nullptr;
    }
    Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "Configured %s", qPrintable(made->id));
    m_configs.push_back(std::move(*made));
    m_cache[handle] = &m_configs.back();
    return &m_configs.back();
  }

  std::optional<NativeTouchConfig>
  DigitizerConfiguration::makeConfiguration(const InputDevice& device, const Torvik::ChunkT<Torvik::Variant>& section,
                                            float filterStrength, bool rawInput, const QString& id)
  {
    float size[2] = {float(device.displayRect.width()), float(device.displayRect.height())};
    float offset[2] = {float(device.displayRect.left), float(device.displayRect.top)};
    if (section.contains(QStringLiteral("size")))
      section.get(QStringLiteral("size")).getFloats(size, 2);
    if (section.contains(QStringLiteral("offset")))
      section.get(QStringLiteral("offset")).getFloats(offset, 2);

    NativeTouchConfig config;
    config.rawInput = section.get(QStringLiteral("raw-input")).getInt(rawInput ? 1 : 0) != 0;
    const int rotation = section.get(QStringLiteral("rotation")).getInt(0);
    const int q = quarterTurns(rotation);
    if (rotation % 90 != 0)
      Torvik::Trace::warning("NativeTouchSource # Rounded rotation from %d to %d", rotation, q * 90);
    config.id = id.isEmpty() ? dcSmallestId(device) : id;
    config.filterStrength =
      std::clamp(section.get(QStringLiteral("filter-strength")).getFloat(filterStrength), 0.0f, 1.0f);
    config.deviceRect = device.deviceRect;

    bool ok = false;
    config.transform = Geomi::Matrix3T<float>::mapCorrespondingPoints(
      dcSourceCorners(device, config.rawInput),
      rotatedOutputCorners(DcVec(offset[0], offset[1]), DcVec(size[0], size[1]), q), &ok);
    if (!ok)
    {
      Torvik::Trace::error("NativeTouch # Failed to create transformation matrix for %s '%s'", qPrintable(device.type),
                           qPrintable(config.id));
      return std::nullopt;
    }
    Torvik::Trace::info("NativeTouch # Configured digitizer '%s'", qPrintable(config.id));
    return config;
  }

  std::optional<NativeTouchConfig> DigitizerConfiguration::autoConfigure(const InputDevice& device,
                                                                         float filterStrength, bool rawInput)
  {
    NativeTouchConfig config;
    config.id = dcSmallestId(device);
    const DeviceRect& d = device.displayRect;
    const QString text = QStringLiteral("NativeTouch {\n  digitizer-id = \"%5\"\n  size = \"%1 %2\"\n  offset = "
                                        "\"%3 %4\"\n}")
                           .arg(d.width())
                           .arg(d.height())
                           .arg(d.left)
                           .arg(d.top)
                           .arg(config.id);
    Torvik::Trace::info("NativeTouch: New %s %s found with max %d contact point%s, cfg:\n%s", qPrintable(device.type),
                        qPrintable(device.name), int(device.maxActiveContacts),
                        device.maxActiveContacts == 1 ? "" : "s", qPrintable(text));
    config.filterStrength = filterStrength;
    config.rawInput = rawInput;
    config.deviceRect = device.deviceRect;
    const std::array<DcVec, 4> target = {DcVec(float(d.left), float(d.top)), DcVec(float(d.left), float(d.bottom)),
                                         DcVec(float(d.right), float(d.bottom)), DcVec(float(d.right), float(d.top))};
    bool ok = false;
    config.transform = Geomi::Matrix3T<float>::mapCorrespondingPoints(dcSourceCorners(device, rawInput), target, &ok);
    if (!ok)
    {
      Torvik::Trace::error("NativeTouch # Failed to create transformation matrix for %s '%s'", qPrintable(device.type),
                           qPrintable(config.id));
      return std::nullopt;
    }
    Torvik::Trace::info("NativeTouch # Auto-configured digitizer '%s'", qPrintable(config.id));
    return config;
  }
}
