// Torvik/platform/VersionString.hpp - version texts in natural order, and the
// toolkit's own version.
//
// `VersionString` compares runs of digits as numbers and the text between
// them as text, so 1.10 sorts after 1.9. The engine compares server versions,
// PostgreSQL client versions and data-model minimum versions with it.
#pragma once

#include <QtCore/QString>

namespace Torvik
{
  /// The parts of the toolkit version that `brimworkVersionString` gives.
  enum VersionType
  {
    /// "Brimwork 2.14.5 on <system> <architecture>, <kernel> <version> (build number ..., <build date>)".
    VERSION_FULL = 0,
    VERSION_NUMBER = 1,
    VERSION_MAJOR = 2,
    VERSION_MINOR = 3,
    VERSION_PATCH = 4,
    VERSION_SUFFIX = 5,
    VERSION_BUILD_NUMBER = 6,
  };

  /// The toolkit's version, in full or one part; empty (logged) for a value
  /// outside the enumeration.
  QString brimworkVersionString(VersionType type);

  class VersionString
  {
  public:
    VersionString(const QString& text = QString());
    VersionString(const VersionString& other);
    VersionString(VersionString&& other) noexcept;
    VersionString& operator=(const VersionString& other);
    VersionString& operator=(VersionString&& other) noexcept;
    ~VersionString();

    const QString& str() const { return m_text; }

    /// The texts are equal.
    bool operator==(const VersionString& other) const;
    bool operator!=(const VersionString& other) const;
    /// Natural order. Texts that differ but compare equal in it (1.01 and
    /// 1.1) are neither less nor equal, so `>` holds both ways.
    bool operator<(const VersionString& other) const;
    /// `==` or `<`.
    bool operator<=(const VersionString& other) const;
    /// Neither `==` nor `<`.
    bool operator>(const VersionString& other) const;
    /// Not `<`.
    bool operator>=(const VersionString& other) const;

  private:
    QString m_text;
  };
}
