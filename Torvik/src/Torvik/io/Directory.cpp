// Directory.cpp - folder listings through QDir, and folder helpers.
#include <Torvik/io/Directory.hpp>

#include <Torvik/io/FileUtils.hpp>
#include <Torvik/io/MimeManager.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegExp>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Torvik
{
  class Directory::D
  {
  public:
    /// As given by the caller.
    QString path;
    /// Listed names, without the folder.
    QStringList entries;
    /// Lower-case suffixes without the dot; empty means no suffix filtering.
    QStringList suffixes;
    int filter = 0;
    SortFlag sort = SortByName;
  };

  Directory::Directory(const QString& path, int filter, SortFlag sort) : d(std::make_unique<D>())
  {
    d->path = path;
    d->filter = filter;
    d->sort = sort;
    populate();
  }

  Directory::Directory(const QString& path, const QString& suffixes, int filter, SortFlag sort)
    : d(std::make_unique<D>())
  {
    d->path = path;
    d->suffixes = suffixes.toLower().split(QLatin1Char(','), Qt::SkipEmptyParts);
    d->filter = filter;
    d->sort = sort;
    populate();
  }

  Directory::Directory(const Directory& other) : d(std::make_unique<D>(*other.d)) {}

  Directory& Directory::operator=(const Directory& other)
  {
    *d = *other.d;
    return *this;
  }

  Directory::~Directory() = default;

  void Directory::populate()
  {
    QDir::Filters filters;
    if (d->filter & Dirs)
      filters |= QDir::Dirs;
    if (d->filter & Files)
      filters |= QDir::Files;
    if (d->filter & System)
      filters |= QDir::System;
    if (d->filter & Hidden)
      filters |= QDir::Hidden;
    if (d->filter & NoDotAndDotDot)
      filters |= QDir::NoDotAndDotDot;
    // QDir's name order without IgnoreCase compares character codes.
    const QDir::SortFlags sort = d->sort == SortByName ? QDir::SortFlags(QDir::Name) : QDir::SortFlags(QDir::Unsorted);

    const QStringList names = QDir(d->path).entryList(QStringList(), filters, sort);
    d->entries.clear();
    for (const QString& name : names)
    {
      if (d->suffixes.isEmpty() || d->suffixes.contains(FileUtils::suffixLowerCase(name)))
        d->entries.append(name);
    }
  }

  int Directory::count() const { return d->entries.size(); }

  QString Directory::fileName(int index) const
  {
    // An index out of range gives an empty name instead of reading past the list.
    return index >= 0 && index < d->entries.size() ? d->entries.at(index) : QString();
  }

  QString Directory::fileNameWithPath(int index) const { return d->path + QLatin1Char('/') + fileName(index); }

  QString Directory::path() const { return d->path; }

  Directory Directory::findByMimePattern(const QString& path, const QString& mimePattern, int filter, SortFlag sort)
  {
    // "*" stands for any run of characters; everything else matches itself.
    QStringList parts = mimePattern.split(QLatin1Char('*'), Qt::KeepEmptyParts);
    for (QString& part : parts)
      part = QRegExp::escape(part);
    const QStringList extensions = MimeManager().extensionsByMimeRegexp(parts.join(QStringLiteral(".*")));
    return Directory(path, extensions.join(QLatin1Char(',')), filter, sort);
  }

  bool Directory::mkdir(const QString& path) { return QDir().mkdir(path); }

  bool Directory::mkdirRecursive(const QString& path) { return QDir().mkpath(path); }

  bool Directory::exists(const QString& path) { return QFileInfo(path).isDir(); }
} // namespace Torvik
