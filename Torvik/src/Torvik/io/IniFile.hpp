// Torvik/io/IniFile.hpp - INI documents that keep the file as its author wrote it.
//
// `IniFile` reads, edits and writes INI documents line by line: comments,
// blank lines, disabled (";"-prefixed) keys, unknown lines, the order of
// everything and each line's own terminator survive a read-modify-write
// cycle. Only the lines of keys that are set, added or cleared, and the
// headers of added sections, differ afterwards.
//
// Keys are addressed as "section/name": the text before the first "/" is the
// section, the rest the key name; a key without "/" belongs to the global
// section (the keys before the first header). Section and key names compare
// case-insensitively.
#pragma once

#include <memory>

class QByteArray;
class QString;
class QStringList;
class QVariant;

namespace Torvik
{
  class IniFile
  {
  public:
    /// An empty document; lines written by it end in "\r\n".
    IniFile();
    /// Deep copy: the copy shares nothing with the original.
    IniFile(const IniFile& other);
    IniFile& operator=(const IniFile& other);
    /// Takes the other's state; the other may then only be destroyed or assigned to.
    IniFile(IniFile&& other) noexcept;
    /// Exchanges the states of both documents.
    IniFile& operator=(IniFile&& other) noexcept;
    ~IniFile();

    /// Replaces the document with the contents of the file. False when the
    /// file cannot be read (the document is then left as it was) or when a
    /// line holds a malformed value (the line is kept, its key gets no value).
    bool parseFile(const QString& path);
    /// Replaces the document with `data`; `name` is used in messages only.
    /// False when at least one line held a malformed value.
    bool parseData(const QByteArray& data, const QString& name);

    /// The value of the last enabled line of the key, as a QString; an invalid
    /// QVariant when the section, the key or an enabled line does not exist.
    QVariant value(const QString& key) const;
    /// `value(key)` when that is valid, else `defaultValue`.
    QVariant value(const QString& key, const QVariant& defaultValue) const;

    /// Stores `value.toString()` under the key: rewrites the key's last enabled
    /// line (or re-enables its last disabled one), or adds a line at the end of
    /// the section, adding the section at the end of the document when needed.
    /// Returns false, changing nothing, for a key name or section name that
    /// holds a line break, or a key name that holds "=": such a line would not
    /// read back as the same key.
    bool setValue(const QString& key, const QVariant& value);
    /// Removes the key's enabled lines; disabled lines and the section stay.
    void clearValue(const QString& key);

    /// The names of the sections whose lower-cased name starts with the
    /// lower-cased prefix, in order of first appearance. The empty prefix
    /// lists all, the global section (empty name) included when it exists.
    QStringList sections(const QString& prefix) const;
    /// "section/name" for every key of the section with an enabled line, in no
    /// particular order; keys of the global section come with a leading "/".
    QStringList keys(const QString& section) const;

    /// All lines as they would be written; the line terminator alone for an
    /// empty document.
    QByteArray writeData() const;
    /// Writes the document to `path`, creating missing folders. The file is
    /// replaced through a temporary file beside it, so a failed write leaves
    /// the old file intact; a new file is readable by its owner only, since
    /// configuration files hold passwords. False after any failure.
    bool writeToFile(const QString& path);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
