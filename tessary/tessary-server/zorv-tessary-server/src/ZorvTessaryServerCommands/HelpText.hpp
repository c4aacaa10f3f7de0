// ZorvTessaryServerCommands/HelpText.hpp - the formatter of the usage text's
// option lines: the option name at an indent, its description wrapped into a
// column to the console's width.
#pragma once

class QString;
class QStringList;

namespace TessaryConnect
{
  /// The lines of one option: `indent` spaces and `name`, then the words of
  /// `description` from `column` on, wrapped before `width` (0 or less: the
  /// console width less one, at least 79 and at most 110; 79 when standard
  /// output is no terminal). A name that reaches the column gets a line of
  /// its own; each space at the start of the description moves the column
  /// one to the right; a word is never broken, even when it alone is longer
  /// than the room.
  [[nodiscard]] QStringList formatHelpLine(const QString& name, const QString& description, int indent, int column,
                                           int width);
  /// `formatHelpLine` of an empty name, indent 0 and column 0: leading spaces
  /// of the text become the indent of every line.
  [[nodiscard]] QStringList wrapHelpText(const QString& text, int width);
  /// The width `formatHelpLine` uses for a width of 0 or less.
  [[nodiscard]] int defaultHelpWidth();
  /// That width for a terminal of `cells` columns (0: no terminal).
  [[nodiscard]] int helpWidthForConsole(int cells);
} // namespace TessaryConnect
