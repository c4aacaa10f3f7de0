// Tandel/accounts/UserManagerPasswords.cpp - the rules a new password must meet:
// the configured composition, the user's own name and the recent passwords.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/base/PasswordComplexity.hpp>
#include <Tandel/base/Settings.hpp>

#include <QtCore/QStringList>

#include <algorithm>
#include <cstdint>

namespace Tandel
{
  namespace
  {
    /// The code of a character for the sequence rule: its Latin-1 value as a
    /// signed 8-bit number, 0 above U+00FF.
    int sequenceCode(QChar c) { return c.unicode() <= 0xff ? static_cast<int>(static_cast<int8_t>(c.unicode())) : 0; }

    const char* const s_complexityMessage = "Password does not meet complexity requirements";
    const char* const s_usedBeforeMessage = "Password has been used in the past";
  } // namespace

  std::expected<void, QString> UserManager::isPasswordComplex(const PasswordComplexity& rules, const QString& password,
                                                              const QString& userName)
  {
    if (rules.excludeUsername && !userName.isEmpty() && password.contains(userName, Qt::CaseInsensitive))
      return std::unexpected(QStringLiteral("Password may not contain username"));
    const QString complexity = QString::fromLatin1(s_complexityMessage);
    if (password.size() < rules.minLength)
      return std::unexpected(complexity);

    int lower = 0;
    int upper = 0;
    int numeric = 0;
    int symbol = 0;
    for (QChar c : password)
    {
      if (c.isLetter() && c.isLower())
        ++lower;
      else if (c.isLetter() && c.isUpper())
        ++upper;
      else if (c.isNumber())
        ++numeric;
      else
        ++symbol;
    }

    // Run lengths count the steps between neighbours: k equal characters in
    // a row reach k - 1, and so do k consecutive codes.
    int repeats = 0;
    int ascending = 0;
    int descending = 0;
    int maxRepeat = 0;
    int maxAscending = 0;
    int maxDescending = 0;
    for (int i = 1; i < password.size(); ++i)
    {
      const QChar previous = password[i - 1];
      const QChar current = password[i];
      if (current == previous)
      {
        ++repeats;
        ascending = 0;
        descending = 0;
      }
      else
      {
        repeats = 0;
        const int step = sequenceCode(current) - sequenceCode(previous);
        if (step == 1)
        {
          ++ascending;
          descending = 0;
        }
        else if (step == -1)
        {
          ++descending;
          ascending = 0;
        }
        else
        {
          ascending = 0;
          descending = 0;
        }
      }
      maxRepeat = std::max(maxRepeat, repeats);
      maxAscending = std::max(maxAscending, ascending);
      maxDescending = std::max(maxDescending, descending);
    }

    const bool passes =
      lower >= rules.minLowercase && upper >= rules.minUppercase && numeric >= rules.minNumeric &&
      symbol >= rules.minSymbol && (rules.maxRepeats <= 0 || maxRepeat < rules.maxRepeats) &&
      (rules.maxSequence <= 0 || (maxAscending < rules.maxSequence && maxDescending < rules.maxSequence));
    if (!passes)
      return std::unexpected(complexity);
    return {};
  }

  std::expected<void, QString> UserManager::isPasswordComplex(const Settings& settings, const User& user,
                                                              int actingUserId, const QString& password)
  {
    if (actingUserId == systemUserId())
      return {};
    const int length = settings.passwordHistoryCount();
    if (length > 0 && actingUserId == user.id)
    {
      const QString used = QString::fromLatin1(s_usedBeforeMessage);
      if (user.passwordHash.passwordMatches(password))
        return std::unexpected(used);
      // The current password and the newest length - 1 earlier ones.
      const QStringList& history = user.passwordHistory;
      for (int i = history.size() - 1, left = length - 1; i >= 0 && left > 0; --i, --left)
      {
        ServerDocumentPassword earlier;
        earlier.set(history[i]);
        if (earlier.passwordMatches(password))
          return std::unexpected(used);
      }
    }
    return isPasswordComplex(settings.passwordComplexity(), password, user.email);
  }
} // namespace Tandel
