// Torvik/platform/VersionString.cpp - natural version order and the toolkit version.
#include <Torvik/platform/VersionString.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QSysInfo>

namespace Torvik
{
  namespace
  {
    constexpr int s_major = 2;
    constexpr int s_minor = 14;
    constexpr int s_patch = 5;
    constexpr const char* s_suffix = "";
    constexpr const char* s_buildNumber = "46954";
    // The moment this file was compiled, in the compiler's "Mmm dd yyyy hh:mm:ss".
    constexpr const char* s_buildTime = __DATE__ " " __TIME__;

    // Each chained arg fills the lowest-numbered marker left, so the result here is "2.14.5".
    QString versionNumber() { return QStringLiteral("%1.%2.%3").arg(s_major).arg(s_minor).arg(s_patch); }

    // The start of the next digit run at or after `from`, -1 when none.
    qsizetype nextDigitRun(const QString& text, qsizetype from, qsizetype& length)
    {
      static const QRegularExpression digits(QStringLiteral("\\d+"));
      const QRegularExpressionMatch match = digits.match(text, from);
      if (!match.hasMatch())
        return -1;
      // Written only on a match; after -1 it keeps its old value, so callers must test the start
      // first.
      length = match.capturedLength();
      return match.capturedStart();
    }

    // A digit run as a signed 32-bit number; 0 when it does not fit.
    int runValue(const QString& text, qsizetype start, qsizetype length)
    {
      bool ok = false;
      // Leading zeros vanish here: the runs "01" and "1" both give 1.
      const int value = QStringView(text).mid(start, length).toInt(&ok, 10);
      return ok ? value : 0;
    }
  }

  QString brimworkVersionString(VersionType type)
  {
    switch (type)
    {
    case VERSION_FULL:
    {
      QString text = QStringLiteral("Brimwork ") + versionNumber();
      if (*s_suffix)
        text += QStringLiteral(" [%1]").arg(QLatin1String(s_suffix));
      // One arg call with four texts replaces the markers in a single pass, so a percent sign
      // inside a system name is not taken for another marker.
      text += QStringLiteral(" on %1 %2, %3 %4")
                .arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture(), QSysInfo::kernelType(),
                     QSysInfo::kernelVersion());
      text += QStringLiteral(" (build number %1, %2)").arg(QLatin1String(s_buildNumber), QLatin1String(s_buildTime));
      return text;
    }
    case VERSION_NUMBER:
      return versionNumber();
    case VERSION_MAJOR:
      return QString::number(s_major);
    case VERSION_MINOR:
      return QString::number(s_minor);
    case VERSION_PATCH:
      return QString::number(s_patch);
    case VERSION_SUFFIX:
      return QLatin1String(s_suffix);
    case VERSION_BUILD_NUMBER:
      return QLatin1String(s_buildNumber);
    }
    // Each enumerator returns above, so control arrives here only with a value cast from outside
    // the enumeration.
    Trace::error("Application::versionString # unknown version type requested");
    return QString();
  }

  VersionString::VersionString(const QString& text) : m_text(text) {}
  VersionString::VersionString(const VersionString& other) = default;
  VersionString::VersionString(VersionString&& other) noexcept = default;
  VersionString& VersionString::operator=(const VersionString& other) = default;
  VersionString& VersionString::operator=(VersionString&& other) noexcept = default;
  VersionString::~VersionString() = default;

  bool VersionString::operator==(const VersionString& other) const { return m_text == other.m_text; }

  bool VersionString::operator!=(const VersionString& other) const { return !(*this == other); }

  // Walks both texts in step, comparing the text before the next digit run and then the run's
  // number; the first difference decides. For 1.9 and 1.10 the numbers 1 and 1 match, the dots
  // match, and 9 < 10 gives true.
  bool VersionString::operator<(const VersionString& other) const
  {
    const QString& a = m_text;
    const QString& b = other.m_text;
    // An empty text sorts before a non-empty one, and two empty texts are not less than each
    // other.
    if (a.isEmpty() || b.isEmpty())
      return a < b;

    // f and g walk the texts; d and e are the starts of their next digit runs.
    qsizetype f = 0;
    qsizetype g = 0;
    qsizetype dLength = 0;
    qsizetype eLength = 0;
    qsizetype d = nextDigitRun(a, f, dLength);
    qsizetype e = nextDigitRun(b, g, eLength);
    // Captures by reference, so it compares from wherever f and g stand at the call.
    auto remaindersLess = [&] { return QStringView(a).mid(f) < QStringView(b).mid(g); };

    while (true)
    {
      // With no number left on one side, the rest is compared as plain text: for 1.2 and 1.2.1
      // that is nothing against ".1", so 1.2 is less.
      if (d < 0 || e < 0)
        return remaindersLess();
      if (f < d)
      {
        // Here a has text where b already has a digit, so there are no like pieces to pair. The g
        // < e test below is the mirror case.
        if (g == e)
          return remaindersLess();
        const QStringView pieceA = QStringView(a).mid(f, d - f);
        const QStringView pieceB = QStringView(b).mid(g, e - g);
        if (pieceA != pieceB)
          return pieceA < pieceB;
        // Equal text is skipped; the next pass then stands on a digit run in both texts and
        // compares numbers.
        f = d;
        g = e;
        continue;
      }
      if (g < e)
        return remaindersLess();
      const int numberA = runValue(a, d, dLength);
      const int numberB = runValue(b, e, eLength);
      if (numberA != numberB)
        return numberA < numberB;
      f = d + dLength;
      g = e + eLength;
      d = nextDigitRun(a, f, dLength);
      e = nextDigitRun(b, g, eLength);
    }
  }

  bool VersionString::operator<=(const VersionString& other) const { return *this == other || *this < other; }

  bool VersionString::operator>(const VersionString& other) const { return !(*this == other) && !(*this < other); }

  bool VersionString::operator>=(const VersionString& other) const { return !(*this < other); }
}
