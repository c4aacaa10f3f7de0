// Fabrel/items/Enumerations.hpp - the enumeration tables that several item classes
// share, and the fixed type names their enum attributes store.
#pragma once

#include <Attrix/AttributeEnumT.hpp>

#include <cstdint>

namespace Attrix
{
  class EnumNames;
}

namespace Fabrel
{
  /// The playback state of a video item.
  enum class PlaybackState : int32_t
  {
    Stopped = 0,
    Playing = 1,
    Paused = 2,
  };

  /// Name tables, built when the library is loaded and read-only afterwards.
  /// Values run from 0 in the order given in the comments.
  namespace EnumTables
  {
    /// "fill", "fit", "stretch", "tile".
    const Attrix::EnumNames& backgroundFitType();
    /// "solid", "image", "effect01".
    const Attrix::EnumNames& backgroundType();
    /// "curve".
    const Attrix::EnumNames& connectorType();
    /// "none", "solid-equilateral-triangle".
    const Attrix::EnumNames& lineTip();
    /// "none", "pan-and-zoom", "fade".
    const Attrix::EnumNames& slideTransitionType();
    /// "stopped", "playing", "paused".
    const Attrix::EnumNames& playbackState();
    /// The server index's access levels: "none", "view", "edit", "owner",
    /// "nobody".
    const Attrix::EnumNames& accessLevel();
  } // namespace EnumTables

  /// The qualified enumeration names that follow "enum:" in the enum
  /// attributes' type texts; fixed texts, so stored types never depend on a
  /// compiler's spelling.
  namespace EnumTypeNames
  {
    inline constexpr const char* backgroundFitType = "Fabrel::CanvasBackground::FitType";
    inline constexpr const char* backgroundType = "Fabrel::CanvasBackground::Type";
    inline constexpr const char* connectorType = "Fabrel::Connector::ConnectorType";
    inline constexpr const char* lineTip = "Fabrel::Connector::LineTip";
    inline constexpr const char* slideTransitionType = "Fabrel::PresentationSlide::TransitionType";
    inline constexpr const char* playbackState = "Fabrel::PlaybackState";
  } // namespace EnumTypeNames
} // namespace Fabrel

// The fixed names of the enumerations, which their attributes' type texts
// carry ("enum:" and the name).
ATTRIX_ENUM_TYPE_NAME(Fabrel::PlaybackState, "Fabrel::PlaybackState")
