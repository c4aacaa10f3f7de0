// Glimra/display/Edid.hpp - the few facts read from a monitor's EDID block:
// the display product name of its base block's descriptors.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Glimra::Edid
{
  /// The size of the base block; extension blocks follow it.
  inline constexpr int baseBlockSize = 128;

  /// The display product name descriptor of the base block: its text up to
  /// the line feed (spaces before it kept, as EDID tools show it). Empty when the bytes are no
  /// EDID base block (too short, wrong header) or carry no name.
  QString productName(const QByteArray& edid);
} // namespace Glimra::Edid
