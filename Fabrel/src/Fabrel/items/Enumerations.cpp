// Fabrel/items/Enumerations.cpp - the shared enumeration tables.
#include <Fabrel/items/Enumerations.hpp>

#include <Attrix/EnumNames.hpp>

namespace Fabrel::EnumTables
{
  namespace
  {
    // Built at load time (namespace-scope objects), so the tables are
    // complete before any thread can read them.
    const Attrix::EnumNames s_fitType{{"fill", 0}, {"fit", 1}, {"stretch", 2}, {"tile", 3}};
    const Attrix::EnumNames s_backgroundType{{"solid", 0}, {"image", 1}, {"effect01", 2}};
    const Attrix::EnumNames s_connectorType{{"curve", 0}};
    const Attrix::EnumNames s_lineTip{{"none", 0}, {"solid-equilateral-triangle", 1}};
    const Attrix::EnumNames s_transition{{"none", 0}, {"pan-and-zoom", 1}, {"fade", 2}};
    // The numbers repeat PlaybackState in the header (Stopped 0, Playing 1, Paused 2), so a change
    // to either side has to be made in both.
    const Attrix::EnumNames s_playback{{"stopped", 0}, {"playing", 1}, {"paused", 2}};
    // These numbers are no plain scale: "nobody" is 4, above "owner" at 3, so a test such as value
    // >= 2 takes in "nobody" as well.
    const Attrix::EnumNames s_access{{"none", 0}, {"view", 1}, {"edit", 2}, {"owner", 3}, {"nobody", 4}};
  }

  // The reference is to a namespace-scope object, so callers may keep its address, as
  // PresentationSlide's constructor does with the transition table. Namespace-scope objects of
  // other source files must not call these functions while they are being constructed, since that
  // order is not fixed.
  const Attrix::EnumNames& backgroundFitType() { return s_fitType; }
  const Attrix::EnumNames& backgroundType() { return s_backgroundType; }
  const Attrix::EnumNames& connectorType() { return s_connectorType; }
  const Attrix::EnumNames& lineTip() { return s_lineTip; }
  const Attrix::EnumNames& slideTransitionType() { return s_transition; }
  const Attrix::EnumNames& playbackState() { return s_playback; }
  const Attrix::EnumNames& accessLevel() { return s_access; }
} // namespace Fabrel::EnumTables
