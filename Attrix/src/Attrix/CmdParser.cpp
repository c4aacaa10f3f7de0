// Attrix/CmdParser.cpp - option syntax and storing of option values.
#include <Attrix/CmdParser.hpp>

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/DOMDocument.hpp>
#include <Attrix/DOMElement.hpp>
#include <Attrix/Node.hpp>

#include <Torvik/log/Trace.hpp>

#include <memory>

namespace Attrix
{
  namespace
  {
    using Switch = AttributeT<bool>;
    using List = AttributeT<QStringList>;

    /// The option name of an argument ("-v" gives v, "--verbose" gives
    /// verbose), or a null string for an argument that is not an option.
    QString optionName(const QString& argument)
    {
      if (argument.size() == 2 && argument[0] == QLatin1Char('-'))
        return argument.mid(1);
      if (argument.size() >= 3 && argument.startsWith(QLatin1String("--")))
        return argument.mid(2);
      return QString();
    }

    /// The value split at ';' (empty parts dropped), with "\;" standing for a
    /// ';' inside an entry.
    QStringList splitList(const QString& value)
    {
      QStringList parts = value.split(QLatin1Char(';'), Qt::SkipEmptyParts);
      for (int i = 0; i < parts.size(); ++i)
      {
        while (i + 1 < parts.size() && parts[i].endsWith(QLatin1Char('\\')))
        {
          parts[i].chop(1);
          parts[i] += QLatin1Char(';') + parts[i + 1];
          parts.removeAt(i + 1);
        }
      }
      return parts;
    }
  }

  QStringList CmdParser::parse(int& argc, char** argv, Node& node)
  {
    CmdParser parser;
    return parser.parseAndStore(argc, argv, node);
  }

  QStringList CmdParser::parse(const QStringList& arguments, Node& node)
  {
    CmdParser parser;
    return parser.parseAndStore(arguments, node);
  }

  QStringList CmdParser::parseAndStore(const QStringList& arguments, Node& node)
  {
    // Values of plain attributes are read as the text of an XML element.
    const std::unique_ptr<DOMDocument> document(DOMDocument::createDocument());
    QStringList remaining;
    const int count = arguments.size();
    for (int i = 0; i < count; ++i)
    {
      const QString& argument = arguments[i];
      const QString name = optionName(argument);
      if (name.isNull())
      {
        remaining << argument;
        continue;
      }

      Attribute* attribute = node.attribute(name.toUtf8());
      if (auto* alias = dynamic_cast<AttributeAlias*>(attribute))
        attribute = alias->attribute();

      if (!attribute)
      {
        // "--no-x" clears the switch x; aliases are not followed here.
        if (name.size() >= 4 && name.startsWith(QLatin1String("no-")))
        {
          if (auto* negated = dynamic_cast<Switch*>(node.attribute(name.mid(3).toUtf8())))
          {
            negated->setValue(false, Attribute::USER);
            m_parsed.insert(name);
            continue;
          }
        }
        remaining << argument;
        continue;
      }

      if (auto* flag = dynamic_cast<Switch*>(attribute))
      {
        flag->setValue(true, Attribute::USER);
        m_parsed.insert(name);
        continue;
      }

      if (i + 1 >= count)
      {
        remaining << argument;
        Torvik::Trace::warning("Command line parameter %s is missing an argument", name.toUtf8().constData());
        continue;
      }

      // The next argument is the value, whatever it looks like.
      const QString& value = arguments[++i];
      if (auto* list = dynamic_cast<List*>(attribute))
      {
        list->setValue(splitList(value), Attribute::USER);
        continue;
      }
      DOMElement element = document->createElement(QStringLiteral("tmp"));
      element.setTextContent(value);
      attribute->deserializeXML(element);
      m_parsed.insert(name);
    }
    return remaining;
  }

  QStringList CmdParser::parseAndStore(int& argc, char** argv, Node& node)
  {
    if (argc <= 0 || !argv)
      return QStringList();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
      arguments << QString::fromLocal8Bit(argv[i]);
    const QStringList remaining = parseAndStore(arguments, node);

    // Keep the program name and, in their order, the arguments that remained.
    int kept = 1;
    int position = 0;
    for (int i = 1; i < argc; ++i)
    {
      if (position < remaining.size() && QString::fromLocal8Bit(argv[i]) == remaining[position])
      {
        argv[kept++] = argv[i];
        ++position;
      }
    }
    for (int i = kept; i < argc; ++i)
      argv[i] = nullptr;
    argc = kept;
    return remaining;
  }
}
