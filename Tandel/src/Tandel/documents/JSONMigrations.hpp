// Tandel/documents/JSONMigrations.hpp - raising stored JSON documents to the newest layout.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <memory>

class QJsonObject;
class QString;

namespace Tandel
{
  class JSONMigration
  {
  public:
    explicit JSONMigration(int targetVersion);
    virtual ~JSONMigration();
    /// Changes both objects in place; false on failure.
    virtual bool migrate(QJsonObject& metadata, QJsonObject& nodes) = 0;
    [[nodiscard]] int targetVersion() const { return m_targetVersion; }

  private:
    int m_targetVersion;
  };

  /// A step that only raises the version.
  class JSONEmptyMigration : public JSONMigration
  {
  public:
    explicit JSONEmptyMigration(int targetVersion);
    bool migrate(QJsonObject& metadata, QJsonObject& nodes) override;
  };

  /// The steps of one document type, in ascending consecutive target versions.
  class JSONMigrationList
  {
  public:
    explicit JSONMigrationList(const QByteArray& documentType);
    void addMigration(std::shared_ptr<JSONMigration> migration);
    [[nodiscard]] int lastMigrationVersion() const;
    [[nodiscard]] const QByteArray& documentType() const { return m_documentType; }

    /// In memory; `changed` is set when a step ran (never reset).
    bool migrate(QJsonObject& metadata, QJsonObject& nodes, bool& changed);
    /// On the two stored files of one document folder.
    bool migrate(const QString& documentFolder);

  private:
    QList<std::shared_ptr<JSONMigration>> m_migrations;
    QByteArray m_documentType;
  };

  /// The process-wide registry of the lists, by document type.
  class JSONMigrations
  {
  public:
    static JSONMigrations& instance();
    void addMigrationList(const QByteArray& documentType, std::shared_ptr<JSONMigrationList> list);
    [[nodiscard]] std::shared_ptr<JSONMigrationList> documentMigrations(const QByteArray& documentType) const;
    /// Runs the list of the stored document's type under the folder's lock
    /// file; throws std::runtime_error when the lock cannot be taken.
    bool migrate(const QString& documentFolder);
    /// Documents this process migrated and wrote back.
    static int64_t migrationCount();

  private:
    JSONMigrations();
    QMap<QByteArray, std::shared_ptr<JSONMigrationList>> m_lists;
  };

  /// The top-level object of a JSON file; empty (with an error logged) when
  /// it is missing, unreadable or malformed. `name` is used in messages only.
  QJsonObject loadJson(const char* name, const QString& path);
  /// Writes the object as indented JSON, replacing the file only when the
  /// whole text was written.
  bool saveJson(const char* name, const QString& path, QJsonObject object);
} // namespace Tandel
