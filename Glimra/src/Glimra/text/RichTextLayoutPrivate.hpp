// Glimra/text/RichTextLayoutPrivate.hpp - not API: the private object of
// RichTextLayout, a QObject so that the document's change signals reach it.
#pragma once

#include <Glimra/text/RichTextLayout.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QObject>
#include <QtCore/QString>

class QTextDocument;

namespace Glimra
{
  class RichTextLayout::D : public QObject
  {
    Q_OBJECT
  public:
    explicit D(RichTextLayout* host);
    ~D() override;

    /// The document for the calling thread, made or copied as needed.
    QTextDocument& documentForThisThread();

  public slots:
    /// The document changed: the host's layout is no longer ready.
    void changed();

  public:
    RichTextLayout* host;
    /// Owned; null until first use.
    QTextDocument* document = nullptr;
    /// The thread the document was made for.
    Qt::HANDLE documentThread = nullptr;
    Torvik::Mutex mutex{true};
    QString listBullet = QString(QChar(0x2219));
  };
}
