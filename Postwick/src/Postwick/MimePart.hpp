// Postwick/MimePart.hpp - one part of a MIME message: its header lines and its
// encoded content.
#pragma once

#include <Postwick/MimeContentFormatter.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class MimePart : public QObject
{
  Q_OBJECT

public:
  enum Encoding
  {
    SevenBitEncoding = 0,
    EightBitEncoding = 1,
    Base64Encoding = 2,
    QuotedPrintableEncoding = 3,
  };

  MimePart();
  ~MimePart() override;

  /// The prepared text; prepares the part first only when it is not prepared.
  virtual QString toString();
  /// Builds the text from the current settings: the Content-Type,
  /// Content-Transfer-Encoding and Content-ID lines, the extra header lines,
  /// an empty line, the encoded content and CR LF.
  virtual void prepare();

  void setHeader(const QString& header);
  [[nodiscard]] const QString& getHeader() const;
  /// Appends the line and CR LF; a CR, LF or NUL inside the line becomes a
  /// space, so one call adds exactly one header line.
  void addHeaderLine(const QString& line);

  void setContent(const QByteArray& content);
  [[nodiscard]] const QByteArray& getContent() const;
  void setContentId(const QString& id);
  [[nodiscard]] const QString& getContentId() const;
  void setContentName(const QString& name);
  [[nodiscard]] const QString& getContentName() const;
  void setContentType(const QString& type);
  [[nodiscard]] const QString& getContentType() const;
  void setCharset(const QString& charset);
  [[nodiscard]] const QString& getCharset() const;
  void setEncoding(Encoding encoding);
  [[nodiscard]] Encoding getEncoding() const;
  [[nodiscard]] MimeContentFormatter& getContentFormatter();

protected:
  QString m_header;
  QByteArray m_content;
  QString m_contentId;
  QString m_contentName;
  QString m_contentType;
  QString m_charset;
  /// Set only in multipart parts.
  QString m_boundary;
  Encoding m_encoding = SevenBitEncoding;
  QString m_mimeString;
  bool m_prepared = false;
  MimeContentFormatter m_formatter{76};
};
