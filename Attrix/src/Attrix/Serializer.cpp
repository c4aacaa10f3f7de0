/*
 * Derives an element tag from a run-time type by demangling its name and stripping it step by
 * step.
 */
#include <Attrix/Serializer.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

namespace Attrix
{
  QString Serializer::tagName(const std::type_info& type)
  {
    QString name = QString::fromLatin1(Torvik::StringUtils::demangle(type.name()));
    // Template arguments disappear from the inside out.
    static const QRegularExpression arguments(QStringLiteral("<[^<>]*>"));
    // One pass removes only innermost brackets: `A<B<C>>` becomes `A<B>`, then `A`. The loop ends
    // when a pass changes nothing.
    for (QString previous; previous != name;)
    {
      previous = name;
      name.remove(arguments);
    }
    name.remove(QLatin1Char(' '));
    static const QRegularExpression scopes(QStringLiteral("^.*::"));
    name.remove(scopes);
    static const QRegularExpression valid(QStringLiteral("[a-zA-Z:_][a-zA-Z0-9_:.-]*"));
    const QRegularExpressionMatch match = valid.match(name);
    return match.hasMatch() ? match.captured(0) : QStringLiteral("value");
  }
}
