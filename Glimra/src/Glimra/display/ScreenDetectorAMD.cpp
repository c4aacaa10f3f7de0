#include <Glimra/display/ScreenDetector.hpp>
#include <Glimra/display/ScreenDetectorAMD.hpp>

#include <Attrix/XMLArchive.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QRect>
#include <QtCore/QSet>
#include <QtGui/QRegion>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace Glimra
{
  namespace
  {
    // The table in use with its one-time initialisation. The platform has
    // no display library, so without a table put in place nothing is there.
    struct AdlSession
    {
      std::shared_ptr<const Adl::Table> table;
      std::once_flag once;
      bool available = false;
    };

    std::mutex s_adlSessionMutex;
    std::shared_ptr<AdlSession> s_adlSession;
    // Held for a whole detection: one thread at a time talks to the library.
    std::mutex s_adlDetectMutex;

    /// More adapters than any machine has are refused before allocating.
    constexpr int adlMaxAdapters = 256;

    std::shared_ptr<AdlSession> adlSession()
    {
      std::lock_guard lock(s_adlSessionMutex);
      if (!s_adlSession)
        s_adlSession = std::make_shared<AdlSession>();
      return s_adlSession;
    }

    void* adlMalloc(int size) { return size > 0 ? std::malloc(size_t(size)) : nullptr; }

    bool adlComplete(const Adl::Table& t)
    {
      return t.ADL_Main_Control_Create && t.ADL_Main_Control_Destroy && t.ADL_Adapter_NumberOfAdapters_Get &&
             t.ADL_Main_Control_Refresh && t.ADL_Adapter_Active_Get && t.ADL_Display_DisplayInfo_Get &&
             t.ADL_Adapter_AdapterInfo_Get && t.ADL_Display_Position_Get && t.ADL_Display_Size_Get &&
             t.ADL_Display_ConnectedDisplays_Get && t.ADL_Adapter_ID_Get && t.ADL_Display_Modes_Get &&
             t.ADL_Display_DisplayMapConfig_Get && t.ADL_Display_SLSMapIndex_Get && t.ADL_Display_SLSMapConfig_Get;
    }

    // An array the library allocated, copied and released at once; a
    // negative count or a missing array gives nothing.
    template <typename T>
    std::vector<T> adlTake(T* array, int count)
    {
      std::vector<T> out;
      if (array && count > 0)
        out.assign(array, array + count);
      std::free(array);
      return out;
    }

    int adlRotation(int degrees)
    {
      switch (degrees)
      {
      case 90:
        return 90000;
      case 180:
        return 180000;
      case 270:
        return 270000;
      default:
        return 0;
      }
    }

    bool adlUpright(int degrees) { return degrees == 0 || degrees == 180; }

    QString adlConnection(int index)
    {
      return Attrix::XMLArchive::cleanElementName(QStringLiteral("DFP-%1").arg(index));
    }

    QString adlKey(const ScreenInfo& s)
    {
      return QStringLiteral("%1/%2").arg(s.gpu + QLatin1Char('-') + QString::number(s.keyIndex), s.connection);
    }

    QRect adlRect(const ScreenInfo::Geometry& g) { return QRect(g.left, g.top, g.right - g.left, g.bottom - g.top); }

    using AdlRectKey = std::tuple<int32_t, int32_t, int32_t, int32_t>;

    // Places a display without usable modes in the first free tile of a
    // display map.
    void adlPlaceTile(const Adl::Table& api, int adapter, int display, const Adl::ADLDisplayMap& map,
                      const ScreenInfo& working, const QList<ScreenInfo>& screens, QList<ScreenInfo>& pending)
    {
      ScreenInfo record = working;
      int w = 0, h = 0, unused[8] = {};
      const bool ok = ScreenDetectorAMD::report(
        "ADL_Display_Size_Get", api.ADL_Display_Size_Get(adapter, display, &w, &h, &unused[0], &unused[1], &unused[2],
                                                         &unused[3], &unused[4], &unused[5], &unused[6], &unused[7]));
      const int X = map.displayMode.iXPos, Y = map.displayMode.iYPos;
      const int W = map.displayMode.iXRes, H = map.displayMode.iYRes;
      if (!ok || W <= 0 || H <= 0 || w <= 0 || h <= 0 || W % w != 0 || H % h != 0)
        return;
      auto taken = [&](int x, int y) {
        for (const QList<ScreenInfo>* list : {&screens, static_cast<const QList<ScreenInfo>*>(&pending)})
          for (const ScreenInfo& s : *list)
            if (s.gpu == record.gpu && s.geometry.left == x && s.geometry.top == y)
              return true;
        return false;
      };
      for (int64_t y = Y; y < int64_t(Y) + H; y += h)
        for (int64_t x = X; x < int64_t(X) + W; x += w)
        {
          if (taken(int(x), int(y)))
            continue;
          record.geometry = {int32_t(x), int32_t(y), int32_t(x + w), int32_t(y + h)};
          record.connection = adlConnection(display);
          record.rotation = 0;
          pending.append(record);
          return;
        }
    }
  } // namespace

  namespace Adl
  {
    void setCurrent(std::shared_ptr<const Table> table)
    {
      auto session = std::make_shared<AdlSession>();
      session->table = std::move(table);
      std::lock_guard lock(s_adlSessionMutex);
      s_adlSession = std::move(session);
    }
  } // namespace Adl

  bool ScreenDetectorAMD::report(const char* name, int result)
  {
    static const char* const texts[] = {
      "ScreenDetectorAMD::detect # %s: Generic error (%d)",
      "ScreenDetectorAMD::detect # %s: ADL not initialized (%d)",
      "ScreenDetectorAMD::detect # %s: Invalid parameter (%d)",
      "ScreenDetectorAMD::detect # %s: Invalid parameter size (%d)",
      "ScreenDetectorAMD::detect # %s: Invalid ADL index (%d)",
      "ScreenDetectorAMD::detect # %s: Invalid controller index (%d)",
      "ScreenDetectorAMD::detect # %s: Invalid display index (%d)",
      "ScreenDetectorAMD::detect # %s: Function not supported (%d)",
      "ScreenDetectorAMD::detect # %s: Null pointer error (%d)",
      "ScreenDetectorAMD::detect # %s: Disabled adapter (%d)",
      "ScreenDetectorAMD::detect # %s: Invalid callback (%d)",
      "ScreenDetectorAMD::detect # %s: Resource conflict (%d)",
    };
    if (result == 0)
      return true;
    if (result <= -1 && result >= -12)
      Torvik::Trace::error(texts[-result - 1], name, result);
    else
      Torvik::Trace::error("ScreenDetectorAMD::detect # Error %d", result);
    return false;
  }

  bool ScreenDetectorAMD::detect(QList<ScreenInfo>& screens)
  {
    const std::shared_ptr<AdlSession> session = adlSession();
    std::call_once(session->once, [&] {
      session->available = session->table && adlComplete(*session->table);
      if (session->available)
        report("ADL_Main_Control_Create", session->table->ADL_Main_Control_Create(&adlMalloc, 1));
    });
    if (!session->available)
      return false;
    const Adl::Table& api = *session->table;
    std::lock_guard lock(s_adlDetectMutex);

    int adapterCount = 0;
    if (!report("ADL_Adapter_NumberOfAdapters_Get", api.ADL_Adapter_NumberOfAdapters_Get(&adapterCount)) ||
        adapterCount <= 0)
      return false;
    if (adapterCount > adlMaxAdapters)
    {
      Torvik::Trace::error("ScreenDetectorAMD::detect # %d adapters reported, more than %d", adapterCount,
                           adlMaxAdapters);
      return false;
    }
    std::vector<Adl::AdapterInfo> adapters(static_cast<size_t>(adapterCount));
    report("ADL_Adapter_AdapterInfo_Get",
           api.ADL_Adapter_AdapterInfo_Get(adapters.data(), int(adapters.size() * sizeof(Adl::AdapterInfo))));

    QList<ScreenInfo> pending;
    QList<ScreenInfo> duplicates;
    ScreenInfo working;
    for (Adl::AdapterInfo& adapter : adapters)
    {
      adapter.strAdapterName[sizeof(adapter.strAdapterName) - 1] = 0;
      adapter.strDisplayName[sizeof(adapter.strDisplayName) - 1] = 0;
      const int index = adapter.iAdapterIndex;
      int active = 0;
      report("ADL_Adapter_Active_Get", api.ADL_Adapter_Active_Get(index, &active));
      if (!active || !adapter.iPresent || !adapter.iExist || index == -1)
        continue;
      int id = 0;
      api.ADL_Adapter_ID_Get(index, &id);
      working.gpu = Attrix::XMLArchive::cleanElementName(QStringLiteral("GPU-0x") + QString::number(uint32_t(id), 16));
      working.gpuName = QString::fromUtf8(adapter.strAdapterName);
      working.name = ScreenDetector::monitorFriendlyNameFromGDIName(QString::fromUtf8(adapter.strDisplayName));

      int mapCount = 0, targetCount = 0;
      Adl::ADLDisplayMap* mapArray = nullptr;
      Adl::ADLDisplayTarget* targetArray = nullptr;
      const int mapResult =
        api.ADL_Display_DisplayMapConfig_Get(index, &mapCount, &mapArray, &targetCount, &targetArray, 1);
      const std::vector<Adl::ADLDisplayMap> maps = adlTake(mapArray, mapCount);
      std::vector<Adl::ADLDisplayTarget> targets = adlTake(targetArray, targetCount);
      if (!report("ADL_Display_DisplayMapConfig_Get", mapResult))
        continue;

      Adl::ADLSLSMap slsMap;
      std::vector<Adl::ADLSLSTarget> slsTargets;
      std::vector<Adl::ADLSLSMode> nativeModes;
      std::vector<Adl::ADLBezelTransientMode> bezelModes;
      std::vector<Adl::ADLSLSOffset> offsets;
      int slsIndex = -1;
      if (api.ADL_Display_SLSMapIndex_Get(index, int(targets.size()), targets.data(), &slsIndex) == 0)
      {
        int nTargets = 0, nNative = 0, nBezel = 0, nTransient = 0, nOffsets = 0;
        Adl::ADLSLSTarget* aTargets = nullptr;
        Adl::ADLSLSMode* aNative = nullptr;
        Adl::ADLBezelTransientMode* aBezel = nullptr;
        Adl::ADLBezelTransientMode* aTransient = nullptr;
        Adl::ADLSLSOffset* aOffsets = nullptr;
        const int r =
          api.ADL_Display_SLSMapConfig_Get(index, slsIndex, &slsMap, &nTargets, &aTargets, &nNative, &aNative, &nBezel,
                                           &aBezel, &nTransient, &aTransient, &nOffsets, &aOffsets, 2);
        slsTargets = adlTake(aTargets, nTargets);
        nativeModes = adlTake(aNative, nNative);
        bezelModes = adlTake(aBezel, nBezel);
        adlTake(aTransient, nTransient);
        offsets = adlTake(aOffsets, nOffsets);
        if (!report("ADL_Display_SLSMapConfig_Get", r))
          continue;
        if (int64_t(targets.size()) != int64_t(slsMap.grid.iSLSGridRow) * slsMap.grid.iSLSGridColumn)
        {
          Torvik::Trace::error("Number of display targets returned is not equal to the SLS grid size");
          continue;
        }
      }
      const int rows = slsMap.grid.iSLSGridRow, columns = slsMap.grid.iSLSGridColumn;

      for (const Adl::ADLDisplayTarget& target : targets)
      {
        const int d = target.displayID.iDisplayLogicalIndex;
        int modeCount = 0;
        Adl::ADLMode* modeArray = nullptr;
        const int modeResult = api.ADL_Display_Modes_Get(index, d, &modeCount, &modeArray);
        std::vector<Adl::ADLMode> modes = adlTake(modeArray, modeCount);
        const bool modesOk = report("ADL_Display_Modes_Get", modeResult);
        std::erase_if(modes, [](const Adl::ADLMode& m) { return m.iModeValue == 0 || m.iOrientation == -1; });
        if (modesOk && !modes.empty())
        {
          const Adl::ADLMode& m = modes.front();
          auto sameSize = [&](const Adl::ADLMode& o) { return o.iXRes == m.iXRes && o.iYRes == m.iYRes; };
          const Adl::ADLSLSMode* native = nullptr;
          for (const Adl::ADLSLSMode& n : nativeModes)
            if (sameSize(n.displayMode))
            {
              native = &n;
              break;
            }
          const Adl::ADLBezelTransientMode* bezel = nullptr;
          for (const Adl::ADLBezelTransientMode& b : bezelModes)
            if (!native && sameSize(b.displayMode))
            {
              bezel = &b;
              break;
            }
          if (native)
          {
            const Adl::ADLSLSTarget* slsTarget = nullptr;
            for (const Adl::ADLSLSTarget& t : slsTargets)
              if (t.displayTarget.displayID.iDisplayLogicalIndex == d)
              {
                slsTarget = &t;
                break;
              }
            if (!slsTarget || rows <= 0 || columns <= 0)
            {
              Torvik::Trace::warning("ScreenDetectorAMD::detect # display %d has no place in the SLS grid", d);
              continue;
            }
            const bool upright = adlUpright(m.iOrientation);
            const int tw = (upright ? m.iXRes : m.iYRes) / columns;
            const int th = (upright ? m.iYRes : m.iXRes) / rows;
            const int left = tw * slsTarget->iSLSGridPositionX, top = th * slsTarget->iSLSGridPositionY;
            working.geometry = {left, top, left + tw, top + th};
            working.connection = adlConnection(slsTarget->displayTarget.displayID.iDisplayLogicalIndex);
            working.rotation = adlRotation(m.iOrientation);
          }
          else if (bezel)
          {
            const Adl::ADLSLSOffset* offset = nullptr;
            for (const Adl::ADLSLSOffset& o : offsets)
              if (o.iBezelModeIndex == bezel->iSLSModeIndex && o.displayID.iDisplayLogicalIndex == d)
              {
                offset = &o;
                break;
              }
            if (!offset)
            {
              Torvik::Trace::warning("ScreenDetectorAMD::detect # display %d has no bezel offset", d);
              continue;
            }
            const int left = offset->iBezelOffsetX + m.iXPos, top = offset->iBezelOffsetY + m.iYPos;
            working.geometry = {left, top, left + offset->iDisplayWidth, top + offset->iDisplayHeight};
            working.rotation = adlRotation(bezel->displayMode.iOrientation);
            working.connection = adlConnection(offset->displayID.iDisplayLogicalIndex);
          }
          else
          {
            const bool upright = adlUpright(m.iOrientation);
            const int w = upright ? m.iXRes : m.iYRes, h = upright ? m.iYRes : m.iXRes;
            working.geometry = {m.iXPos, m.iYPos, m.iXPos + w, m.iYPos + h};
            working.rotation = adlRotation(m.iOrientation);
            working.connection = adlConnection(m.displayID.iDisplayLogicalIndex);
          }
          screens.append(working);
          continue;
        }
        bool matched = false;
        for (const Adl::ADLSLSOffset& o : offsets)
          if (o.iAdapterIndex == index && o.displayID.iDisplayLogicalIndex == d)
          {
            working.geometry = {o.iBezelOffsetX, o.iBezelOffsetY, o.iBezelOffsetX + o.iDisplayWidth,
                                o.iBezelOffsetY + o.iDisplayHeight};
            working.connection = adlConnection(d);
            matched = true;
          }
        if (matched)
        {
          working.rotation = 0;
          pending.append(working);
          continue;
        }
        for (const Adl::ADLDisplayMap& map : maps)
          if (map.iDisplayMapIndex == target.iDisplayMapIndex)
            adlPlaceTile(api, index, d, map, working, screens, pending);
      }
    }

    // Merge the pending records into the list: new keys are added; records
    // that repeat a key replace the records sharing one rectangle when they
    // tile that rectangle without gap.
    QSet<QString> keys;
    std::map<AdlRectKey, QList<ScreenInfo>> byRect;
    for (const ScreenInfo& s : screens)
    {
      keys.insert(adlKey(s));
      byRect[{s.geometry.left, s.geometry.top, s.geometry.right, s.geometry.bottom}].append(s);
    }
    for (const ScreenInfo& p : pending)
    {
      const QString key = adlKey(p);
      if (!keys.contains(key))
      {
        keys.insert(key);
        screens.append(p);
      }
      else
        duplicates.append(p);
    }
    for (const auto& [rectKey, entries] : byRect)
    {
      if (entries.size() < 2)
        continue;
      const auto& [l, t, r, b] = rectKey;
      const QRect rect(l, t, r - l, b - t);
      QList<ScreenInfo> collected;
      QRegion region;
      for (const ScreenInfo& dup : duplicates)
        if (rect.contains(adlRect(dup.geometry)))
        {
          collected.append(dup);
          region += adlRect(dup.geometry);
        }
      if (region.rectCount() != 1 || region.boundingRect() != rect)
        continue;
      screens.erase(
        std::remove_if(screens.begin(), screens.end(), [&](const ScreenInfo& s) { return entries.contains(s); }),
        screens.end());
      for (const ScreenInfo& c : collected)
        duplicates.removeAll(c);
      screens.append(collected);
    }
    for (int i = 0; i < screens.size(); ++i)
      screens[i].number = i + 1;
    return true;
  }
} // namespace Glimra
