// Postwick/MimeMultiPart.hpp - a container of parts with a boundary.
#pragma once

#include <Postwick/MimePart.hpp>

#include <QtCore/QList>

class MimeMultiPart : public MimePart
{
  Q_OBJECT

public:
  enum MultiPartType
  {
    Mixed = 0,
    Digest = 1,
    Alternative = 2,
    Related = 3,
    Report = 4,
    Signed = 5,
    Encrypted = 6,
  };

  explicit MimeMultiPart(MultiPartType type = Related);
  ~MimeMultiPart() override;

  /// Appends a part; the container does not own it.
  void addPart(MimePart* part);
  [[nodiscard]] const QList<MimePart*>& getParts() const;
  /// Sets the type and the matching content type.
  void setMimeType(MultiPartType type);
  [[nodiscard]] MultiPartType getMimeType() const;

  /// Prepares every part again and joins them between boundary lines.
  void prepare() override;

private:
  QList<MimePart*> m_parts;
  MultiPartType m_type;
};
