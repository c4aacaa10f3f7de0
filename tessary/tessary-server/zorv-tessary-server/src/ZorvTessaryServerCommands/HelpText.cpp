// ZorvTessaryServerCommands/HelpText.cpp - word wrapping of the usage text.
#include <ZorvTessaryServerCommands/HelpText.hpp>

#include <ZorvTessaryServerCommands/Console.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>

namespace TessaryConnect
{
  namespace
  {
    constexpr int FallbackWidth = 79;
    constexpr int MaximumWidth = 110;
  } // namespace

  int defaultHelpWidth() { return helpWidthForConsole(Console::width()); }

  int helpWidthForConsole(int cells)
  {
    if (cells <= 0)
      return FallbackWidth;
    return std::clamp(cells - 1, FallbackWidth, MaximumWidth);
  }

  QStringList formatHelpLine(const QString& name, const QString& description, int indent, int column, int width)
  {
    if (width <= 0)
      width = defaultHelpWidth();

    int start = 0;
    while (start < description.size() && description.at(start) == QLatin1Char(' '))
      ++start;
    column += start;

    QStringList lines;
    QString line = QString(std::max(indent, 0), QLatin1Char(' ')) + name;
    if (!line.isEmpty() && line.size() >= column)
    {
      lines << line;
      line = QString(column, QLatin1Char(' '));
    }
    else
    {
      line = line.leftJustified(column, QLatin1Char(' '));
    }

    // Split at every single space: two spaces in a row give an empty word.
    const QStringList words = description.mid(start).split(QLatin1Char(' '));
    for (const QString& word : words)
    {
      if (line.size() == column)
      {
        line += word;
      }
      else if (line.size() + 1 + word.size() > width)
      {
        lines << line;
        line = QString(column, QLatin1Char(' ')) + word;
      }
      else
      {
        line += QLatin1Char(' ') + word;
      }
    }
    if (line.size() > column)
      lines << line;
    return lines;
  }

  QStringList wrapHelpText(const QString& text, int width) { return formatHelpLine(QString(), text, 0, 0, width); }
} // namespace TessaryConnect
