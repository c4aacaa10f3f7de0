// Torvik/io/MimeManager.hpp - file extensions to MIME types and back.
//
// A library-wide table is read once from the toolkit's data file
// "brimwork:Mime/mime.types"; each manager can add private mappings on top of
// it. Lookups lower-case the extension they are given; the table keeps
// extensions as the data file writes them.
#pragma once

#include <Torvik/io/MimeType.hpp>

#include <QtCore/qcontainerfwd.h>

#include <memory>

class QString;
class QStringList;

namespace Torvik
{
  class MimeManager
  {
  public:
    /// No own mappings; loads the shared table unless it is loaded already.
    MimeManager();
    /// Copies the own mappings only (the shared table is not loaded).
    MimeManager(const MimeManager& other);
    MimeManager& operator=(const MimeManager& other);
    virtual ~MimeManager();

    /// Maps the lower-cased extension to `type` in this manager, replacing
    /// (with an information message) a mapping it had.
    void insertExtension(const QString& extension, const MimeType& type);
    /// Maps the extension, as given, to `type` in the shared table. Not safe
    /// while other threads look up.
    static void insertSharedExtension(const QString& extension, const MimeType& type);

    /// The type of the lower-cased extension from the own mappings, else from
    /// the shared table; null when neither has it. The pointer stays valid
    /// until that map changes.
    const MimeType* mimeTypeByExtension(const QString& extension) const;
    /// Every extension, own and shared, whose type string the regular
    /// expression matches anywhere (not anchored); each listed once, sorted.
    /// An invalid pattern matches nothing.
    QStringList extensionsByMimeRegexp(const QString& pattern) const;

  protected:
    /// Loads the shared table once; after a failure every call tries again.
    static void initialize();

    /// The library-wide table, from the data file and `insertSharedExtension`.
    static QMap<QString, MimeType> s_sharedExtensions;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };

  /// Registers the toolkit's data folder under Qt's search-path prefix
  /// "brimwork": "$BRIMWORK_SDK_ROOT/data" when that variable is set, else the
  /// folder "data" beside the program's folder (<program folder>/../data, the
  /// layout of an installed program). Runs once when the library is loaded;
  /// the touch-tracking library takes this over once it exists. Returns the
  /// folder registered.
  QString registerBrimworkSearchPath();
} // namespace Torvik
