// Tandel/accounts/User.cpp - comparing account records, their stored text forms
// and the e-mail pattern.
#include <Tandel/accounts/User.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// The pattern of a valid e-mail address of the HTML standard.
    constexpr char s_emailPattern[] =
      "^[a-zA-Z0-9.!#$%&'*+\\/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
      "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$";

    /// Compiled once (thread-safe static initialisation) and then shared:
    /// matching on a const expression is safe from several threads.
    const QRegularExpression& emailExpression()
    {
      static const QRegularExpression expression(QString::fromLatin1(s_emailPattern));
      return expression;
    }

    QDateTime utcTime(const QVariant& value)
    {
      QDateTime time = value.toDateTime();
      if (time.isValid())
        time.setTimeSpec(Qt::UTC);
      return time;
    }
  } // namespace

  bool operator==(const Group& a, const Group& b)
  {
    return a.id == b.id && a.name == b.name && a.description == b.description;
  }

  bool operator==(const User& a, const User& b)
  {
    return a.id == b.id && a.fullName == b.fullName && a.email == b.email &&
           a.passwordHash.scheme() == b.passwordHash.scheme() && a.passwordHash.salt() == b.passwordHash.salt() &&
           a.passwordHash.hash() == b.passwordHash.hash() && a.admin == b.admin && a.blocked == b.blocked &&
           a.needEmailConfirmation == b.needEmailConfirmation && a.approved == b.approved && a.created == b.created &&
           a.lastLogin == b.lastLogin && a.groups == b.groups;
  }

  QString formatSqlTextArray(const QStringList& entries)
  {
    if (entries.isEmpty())
      return QString();
    return QStringLiteral("{%1}").arg(entries.join(QLatin1Char(',')));
  }

  QStringList parseSqlTextArray(const QString& text)
  {
    if (text.isEmpty())
      return {};
    if (!text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
      throw std::logic_error("Malformed SQL text array.Expecting curly brackets at both ends.");
    const QString inside = text.mid(1, text.size() - 2);
    if (inside.isEmpty())
      return {};
    return inside.split(QLatin1Char(','), Qt::KeepEmptyParts);
  }

  bool matchesEmailPattern(const QString& address)
  {
    // "$" alone would also match before a final line feed; the anchored match
    // accepts the whole text only.
    const QRegularExpressionMatch match =
      emailExpression().match(address, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
    return match.hasMatch() && match.capturedLength(0) == address.size();
  }

  void readUserRow(User& user, const QSqlQuery& query)
  {
    user.id = query.value(0).toInt();
    user.fullName = query.value(1).toString();
    user.email = query.value(2).toString();
    user.passwordHash = ServerDocumentPassword();
    const QVariant hash = query.value(3);
    if (!hash.isNull())
      user.passwordHash.set(hash.toString());
    user.admin = query.value(4).toBool();
    user.blocked = query.value(5).toBool();
    user.needEmailConfirmation = query.value(6).toBool();
    user.approved = query.value(7).toBool();
    user.created = utcTime(query.value(8));
    user.lastLogin = utcTime(query.value(9));
    user.passwordHistory = parseSqlTextArray(query.value(10).toString());
    user.passwordTimestamp = utcTime(query.value(11));
  }
} // namespace Tandel
