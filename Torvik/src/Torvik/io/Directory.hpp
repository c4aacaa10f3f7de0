// Directory.hpp - a snapshot listing of one folder, and folder helpers.
#pragma once

#include <memory>

class QString;

namespace Torvik
{
  /// The entry names of one folder that pass a filter of entry kinds and,
  /// optionally, a list of file-name suffixes, sorted by name or left in the
  /// file system's order. The listing is taken once, at construction. A
  /// folder that does not exist or cannot be read lists nothing.
  class Directory
  {
  public:
    /// Entry kinds; combine them with |.
    enum Filter
    {
      Dirs = 0x1,
      Files = 0x2,
      /// System entries (devices, sockets, pipes, broken links) as well.
      System = 0x4,
      /// Hidden entries (names starting with a dot) as well.
      Hidden = 0x100,
      /// Leaves out "." and "..".
      NoDotAndDotDot = 0x1000,
    };

    enum SortFlag
    {
      /// By name, case-sensitively by character codes.
      SortByName = 0,
      /// Any other value keeps the file system's order.
      Unsorted = 1,
    };

    /// Lists `path` with no suffix filter.
    Directory(const QString& path, int filter, SortFlag sort);
    /// Lists `path`, keeping only entries whose lower-cased suffix is in the
    /// comma-separated `suffixes` (for example "png,jpg"; empty parts are
    /// dropped, and an empty text keeps every entry).
    Directory(const QString& path, const QString& suffixes, int filter, SortFlag sort);
    Directory(const Directory& other);
    Directory& operator=(const Directory& other);
    virtual ~Directory();

    int count() const;
    /// The name of entry `index` (0 to count() - 1), without the folder.
    QString fileName(int index) const;
    /// The folder path, "/", and the entry's name.
    QString fileNameWithPath(int index) const;
    QString path() const;

    /// A listing of the files whose suffixes belong to the MIME types that
    /// match `mimePattern`, in which "*" stands for any run of characters
    /// (for example "image/*").
    static Directory findByMimePattern(const QString& path, const QString& mimePattern, int filter, SortFlag sort);

    /// Creates one folder whose parent exists; false when it exists already
    /// or cannot be made.
    static bool mkdir(const QString& path);
    /// Creates the folder and every missing parent; also true when it exists.
    static bool mkdirRecursive(const QString& path);
    static bool exists(const QString& path);

  private:
    void populate();

    class D;
    std::unique_ptr<D> d;
  };
} // namespace Torvik
