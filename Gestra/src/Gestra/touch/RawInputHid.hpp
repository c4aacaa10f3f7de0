// Gestra/touch/RawInputHid.hpp - HID digitizer reports turned into touch and pen events.
#pragma once

#include <Gestra/touch/HidUsage.hpp>
#include <Gestra/touch/Screen.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtCore/QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace Gestra
{
  /// A value capability of a HID device: one usage at one data index.
  struct HidValueCaps
  {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    uint16_t linkCollection = 0;
    uint16_t dataIndex = 0;
    bool isRange = false;
    int32_t logicalMin = 0;
    int32_t logicalMax = 0;
  };

  /// A button capability of a HID device.
  struct HidButtonCaps
  {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    uint16_t linkCollection = 0;
    uint16_t dataIndex = 0;
    bool isRange = false;
  };

  /// What a device says of itself: its capabilities and link collections.
  struct HidDescription
  {
    std::vector<HidValueCaps> valueCaps;
    std::vector<HidButtonCaps> buttonCaps;
    std::vector<HidLinkCollectionNode> linkNodes;
  };

  /// One datum of a report: a data index and its value (1 for a pressed button).
  struct HidDatum
  {
    uint16_t dataIndex = 0;
    uint32_t value = 0;
  };

  /// The report logic of the raw input handler, over the records above: a
  /// device is described once, each report gathers one contact per link
  /// collection, and changes of the contacts that are down go to the handler
  /// as events with source 1 and positions normalised to 0..1. Runs on one
  /// thread (the reader's).
  class RawInputHid
  {
  public:
    struct Caps
    {
      uint16_t usagePage = 0;
      uint16_t usage = 0;
      uint16_t linkCollection = 0;
      int32_t logicalMin = -1;
      int32_t logicalMax = -1;
    };

    struct HidInfo
    {
      uint64_t hDevice = 0;
      std::vector<Caps> capsByDataIndex;
      std::vector<Caps> xCaps;
      std::vector<Caps> yCaps;
      std::vector<HidLinkCollectionNode> linkNodes;
      /// Value capabilities by (page, usage, link collection) for usage-value reads.
      std::vector<HidValueCaps> valueCaps;
      int32_t remainingContactCount = 0;
      std::map<uint32_t, Geomi::Vector2T<float>> alivePens;
      std::map<uint32_t, Geomi::Vector2T<float>> aliveTouches;
    };

    explicit RawInputHid(Screen::NativeTouchHandler& handler);

    void setVerbose(bool verbose) { m_verbose = verbose; }

    /// Describes a device, or returns its stored description; null (with
    /// the error) when the description is broken, so that it is described
    /// again at its next report.
    HidInfo* describe(uint64_t device, const HidDescription& description);
    HidInfo* findInfo(uint64_t device);

    /// Handles one report of a described device at `time` seconds.
    bool processHidReport(HidInfo& info, double time, const std::vector<HidDatum>& data);

    /// Ends the contacts of a removed device that are down and forgets it.
    void handleDeviceRemoval(uint64_t device, double time);

  private:
    struct Contact
    {
      int32_t kind = 0;
      int32_t id = 0;
      float x;
      float y;
      bool tipSwitch = false;
      bool eraser = false;
      float pressure = 0.0f;
      uint32_t flags = 0x10;
      QStringList description;
      Contact();
    };

    static std::optional<uint32_t> usageValue(const HidInfo& info, const std::vector<HidDatum>& data, uint16_t page,
                                              uint16_t linkCollection, uint16_t usage);

    Screen::NativeTouchHandler& m_handler;
    std::map<uint64_t, HidInfo> m_devices;
    std::vector<Contact> m_linkCollectionToContactCache;
    bool m_verbose = false;
  };
}
