// Glimra/display/ScreenDetectorAMD.hpp - the displays of AMD adapters, read
// through a table of the display library's calls over our own copies of its
// records: plain displays, single-large-surface grids (with and without
// bezel compensation) and display maps larger than one display, one record
// per physical display. On this platform the library is absent, so the
// detection answers false; tests put tables of their own in place.
#pragma once

#include <Glimra/display/ScreenInfo.hpp>

#include <QtCore/QList>

#include <functional>
#include <memory>

namespace Glimra::Adl
{
  struct ADLDisplayID
  {
    int iDisplayLogicalIndex = 0;
  };

  struct AdapterInfo
  {
    int iAdapterIndex = 0;
    char strAdapterName[256] = {};
    char strDisplayName[256] = {};
    int iPresent = 0;
    int iExist = 0;
  };

  struct ADLMode
  {
    ADLDisplayID displayID;
    int iXPos = 0;
    int iYPos = 0;
    int iXRes = 0;
    int iYRes = 0;
    /// Degrees.
    int iOrientation = 0;
    int iModeValue = 0;
  };

  struct ADLDisplayMap
  {
    int iDisplayMapIndex = 0;
    ADLMode displayMode;
  };

  struct ADLDisplayTarget
  {
    ADLDisplayID displayID;
    int iDisplayMapIndex = 0;
  };

  struct ADLSLSGrid
  {
    int iSLSGridRow = 0;
    int iSLSGridColumn = 0;
  };

  struct ADLSLSMap
  {
    ADLSLSGrid grid;
  };

  struct ADLSLSTarget
  {
    ADLDisplayTarget displayTarget;
    int iSLSGridPositionX = 0;
    int iSLSGridPositionY = 0;
  };

  struct ADLSLSMode
  {
    ADLMode displayMode;
  };

  struct ADLBezelTransientMode
  {
    int iSLSModeIndex = 0;
    ADLMode displayMode;
  };

  struct ADLSLSOffset
  {
    int iAdapterIndex = 0;
    ADLDisplayID displayID;
    int iBezelModeIndex = 0;
    int iBezelOffsetX = 0;
    int iBezelOffsetY = 0;
    int iDisplayWidth = 0;
    int iDisplayHeight = 0;
  };

  /// Arrays handed out by the library come from this callback.
  using MallocCallback = void* (*)(int size);

  /// The library's calls under their names; 0 is success. The detection
  /// counts the library as present only when every entry is set.
  struct Table
  {
    std::function<int(MallocCallback, int connectedOnly)> ADL_Main_Control_Create;
    std::function<int()> ADL_Main_Control_Destroy;
    std::function<int(int* count)> ADL_Adapter_NumberOfAdapters_Get;
    std::function<int()> ADL_Main_Control_Refresh;
    std::function<int(int adapter, int* active)> ADL_Adapter_Active_Get;
    std::function<int()> ADL_Display_DisplayInfo_Get;
    std::function<int(AdapterInfo* info, int bytes)> ADL_Adapter_AdapterInfo_Get;
    std::function<int()> ADL_Display_Position_Get;
    std::function<int(int adapter, int display, int* width, int* height, int* defaultWidth, int* defaultHeight,
                      int* minWidth, int* minHeight, int* maxWidth, int* maxHeight, int* stepWidth, int* stepHeight)>
      ADL_Display_Size_Get;
    std::function<int()> ADL_Display_ConnectedDisplays_Get;
    std::function<int(int adapter, int* id)> ADL_Adapter_ID_Get;
    std::function<int(int adapter, int display, int* count, ADLMode** modes)> ADL_Display_Modes_Get;
    std::function<int(int adapter, int* mapCount, ADLDisplayMap** maps, int* targetCount, ADLDisplayTarget** targets,
                      int options)>
      ADL_Display_DisplayMapConfig_Get;
    std::function<int(int adapter, int targetCount, ADLDisplayTarget* targets, int* slsMapIndex)>
      ADL_Display_SLSMapIndex_Get;
    std::function<int(int adapter, int slsMapIndex, ADLSLSMap* map, int* targetCount, ADLSLSTarget** targets,
                      int* nativeCount, ADLSLSMode** native, int* bezelCount, ADLBezelTransientMode** bezel,
                      int* transientCount, ADLBezelTransientMode** transient, int* offsetCount, ADLSLSOffset** offsets,
                      int option)>
      ADL_Display_SLSMapConfig_Get;
  };

  /// Puts `table` in place of the platform's (none here; null: back to
  /// it); the one-time initialisation runs afresh on the next detection.
  void setCurrent(std::shared_ptr<const Table> table);
} // namespace Glimra::Adl

namespace Glimra
{
  class ScreenDetectorAMD
  {
  public:
    /// Appends the AMD displays and numbers the whole list 1..n; false when
    /// the library is absent or reports no adapters.
    static bool detect(QList<ScreenInfo>& screens);
    /// True for 0; otherwise logs the call's error text and returns false.
    static bool report(const char* name, int result);
  };
} // namespace Glimra
