// Torvik/io/MimeType.cpp - MIME type values.
#include <Torvik/io/MimeType.hpp>

namespace Torvik
{
  MimeType::MimeType(const QString& topLevel, const QString& subType) : m_topLevel(topLevel), m_subType(subType) {}

  MimeType::MimeType(const QString& type)
  {
    const int slash = type.indexOf(QLatin1Char('/'));
    if (slash < 0)
    {
      m_topLevel = type;
      return;
    }
    m_topLevel = type.left(slash);
    m_subType = type.mid(slash + 1);
  }

  const QString MimeType::typeString() const { return m_topLevel + QLatin1Char('/') + m_subType; }
} // namespace Torvik
