// Courio/Attachment.hpp - a file attached to an e-mail, read when it is sent.
#pragma once

#include <QtCore/QIODevice>
#include <QtCore/QString>

#include <memory>

namespace Email
{
  /// Owns its device, so it moves but does not copy.
  struct Attachment
  {
    Attachment() = default;
    Attachment(const QString& fileName, std::unique_ptr<QIODevice>&& source, const QString& type,
               const QString& dispositionWord = QStringLiteral("attachment"))
      : name(fileName), device(std::move(source)), contentType(type), disposition(dispositionWord)
    {
    }
    Attachment(Attachment&&) noexcept = default;
    Attachment& operator=(Attachment&&) noexcept = default;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() = default;

    /// The file name given to the attached part.
    QString name;
    /// Where the bytes come from; read from its current position at sending.
    std::unique_ptr<QIODevice> device;
    /// Empty: detected from the name and the bytes when the message is sent.
    QString contentType;
    /// The word of the part's disposition header.
    QString disposition = QStringLiteral("attachment");
  };
} // namespace Email
