// Torvik/io/MimeType.hpp - one MIME type, split into top-level type and subtype.
#pragma once

#include <QtCore/QString>

namespace Torvik
{
  class MimeType
  {
  public:
    MimeType(const QString& topLevel, const QString& subType);
    /// Splits at the first "/" (the subtype may itself hold "/"); a text
    /// without "/" is all top-level type, with an empty subtype.
    explicit MimeType(const QString& type);

    /// The part before the first "/" ("image" of image/svg+xml).
    const QString& topLevel() const { return m_topLevel; }
    /// Everything after the first "/" ("svg+xml").
    const QString& subType() const { return m_subType; }
    /// topLevel + "/" + subType.
    const QString typeString() const;

  private:
    QString m_topLevel;
    QString m_subType;
  };
} // namespace Torvik
