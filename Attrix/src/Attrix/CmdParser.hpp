// Attrix/CmdParser.hpp - sets attributes of a node from command-line options.
//
// Each option names an attribute of the node ("-v", "--verbose", or a path
// such as "--server/port"); its value is stored on the attribute's user
// layer. Switches (bool attributes) take no value and have a "no-" form that
// sets them false; list attributes (string lists) take a ';'-separated value;
// every other attribute reads the next argument as its text form. Arguments
// that are not options of the node are handed back, in order, for the
// program to use. The parser knows no option by name.
#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Attrix
{
  class Node;

  /// A value type: copies share the record of applied options until one of
  /// them changes it. A parser, its node and the node's attributes are used on
  /// one thread while parsing.
  class CmdParser
  {
  public:
    CmdParser() = default;

    /// `parseAndStore` of a temporary parser.
    static QStringList parse(int& argc, char** argv, Node& node);
    static QStringList parse(const QStringList& arguments, Node& node);

    /// Applies the options of `argv[1]` to `argv[argc - 1]` (decoded from the
    /// local 8-bit encoding) and returns the remaining arguments. `argc` and
    /// `argv` are rewritten to hold the program name and the remaining
    /// arguments; the freed slots up to the old `argc` become null.
    QStringList parseAndStore(int& argc, char** argv, Node& node);
    /// Applies the options in the list; returns the remaining arguments in
    /// their order.
    QStringList parseAndStore(const QStringList& arguments, Node& node);

    /// Whether this parser applied an option of that name, as it was written
    /// without its dashes ("q" for "-q", "no-quiet" for "--no-quiet"). List
    /// options are not recorded.
    bool isParsed(const QString& name) const { return m_parsed.contains(name); }

  private:
    /// The names of the switches, negated switches and single-value options
    /// that were applied.
    QSet<QString> m_parsed;
  };
}
