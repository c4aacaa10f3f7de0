// Courio/Address.hpp - an e-mail address and its display name.
#pragma once

#include <QtCore/QString>

namespace Email
{
  /// A plain value; nothing is validated here (the SMTP client refuses
  /// addresses that cannot go into a command, the MIME text keeps names on
  /// their header line).
  struct Address
  {
    Address() = default;
    explicit Address(const QString& addressText, const QString& displayName = QString())
      : address(addressText), name(displayName)
    {
    }

    QString address;
    QString name;
  };
} // namespace Email
