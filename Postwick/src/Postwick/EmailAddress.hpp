// Postwick/EmailAddress.hpp - a mailbox address with an optional display name.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

class EmailAddress : public QObject
{
  Q_OBJECT

public:
  /// The texts are taken unchecked; the message and the SMTP client make them
  /// safe for headers and commands where they are written.
  explicit EmailAddress(const QString& address = QString(), const QString& name = QString());
  ~EmailAddress() override;

  void setName(const QString& name);
  void setAddress(const QString& address);
  [[nodiscard]] const QString& getName() const;
  [[nodiscard]] const QString& getAddress() const;

private:
  QString m_address;
  QString m_name;
};
