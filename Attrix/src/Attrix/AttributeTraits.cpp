#include <Attrix/AttributeTraits.hpp>

#include <Attrix/ArchiveIterator.hpp>

#include <Torvik/log/Trace.hpp>

namespace Attrix
{
  void AttributeTraits<QStringList>::write(Archive& archive, ArchiveElement& element, const QStringList& value)
  {
    for (const QString& text : value)
    {
      ArchiveElement child = archive.createElement(QStringLiteral("string"));
      if (child.isNull())
        continue;
      child.set(text);
      element.add(child);
    }
  }

  bool AttributeTraits<QStringList>::read(const ArchiveElement& element, QStringList& out)
  {
    out.clear();
    for (ArchiveIterator it = element.children(); it; ++it)
    {
      const ArchiveElement child = *it;
      if (child.name() != QLatin1String("string"))
      {
        Torvik::Trace::warning("deserialize # Unknown tag %s", child.name().toUtf8().constData());
        continue;
      }
      out << child.get();
    }
    return true;
  }

  void AttributeTraits<QMap<QString, QString>>::write(Archive& archive, ArchiveElement& element,
                                                      const QMap<QString, QString>& value)
  {
    for (auto it = value.constBegin(); it != value.constEnd(); ++it)
    {
      ArchiveElement pair = archive.createElement(QStringLiteral("pair"));
      ArchiveElement key = archive.createElement(QStringLiteral("string"));
      ArchiveElement text = archive.createElement(QStringLiteral("string"));
      if (pair.isNull() || key.isNull() || text.isNull())
        continue;
      key.set(it.key());
      text.set(it.value());
      pair.add(key);
      pair.add(text);
      element.add(pair);
    }
  }

  bool AttributeTraits<QMap<QString, QString>>::read(const ArchiveElement& element, QMap<QString, QString>& out)
  {
    out.clear();
    for (ArchiveIterator it = element.children(); it; ++it)
    {
      const ArchiveElement pair = *it;
      if (pair.name() != QLatin1String("pair"))
      {
        Torvik::Trace::warning("deserialize # Unknown tag %s", pair.name().toUtf8().constData());
        continue;
      }
      ArchiveIterator part = pair.children();
      if (!part)
        continue;
      const QString key = (*part).get();
      ++part;
      const QString value = part ? (*part).get() : QString();
      out.insert(key, value);
    }
    return true;
  }
}
