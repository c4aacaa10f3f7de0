// Tandel/assets/AssetMigration.hpp - the one-time conversion of an older asset
// store (files named "<n>-<SHA-512 hex><.suffix>", table keyed by that hash)
// to the BLAKE3 store, with the stored references rewritten.
//
// The step runs inside the migration's transaction. New file names are made
// as extra links of the old files while it runs; the old names go only once
// the transaction has committed, so a run that fails leaves every old file
// and reference where it was and a later run starts again from them.
#pragma once

#include <Tandel/sql/DBMigration.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class AssetMigration : public DBMigration
  {
  public:
    AssetMigration(const QString& assetDir, const QString& module, int version);
    ~AssetMigration() override;

    bool migrate(SqlConnection& db) override;
    void committed(SqlConnection& db) override;
    void rolledBack(SqlConnection& db) override;

    /// Rewrites the references of one migrated file; throws
    /// `std::runtime_error` "SQL query failed" when a statement fails.
    virtual void migrateSingleAsset(SqlConnection& db, const QString& oldHash, const QByteArray& publicHash) = 0;
    /// After the last file, inside the transaction. Default: nothing.
    virtual void finalize(SqlConnection& db);

    /// The public hash recorded in this run as the new preview of the
    /// document; empty when none was.
    [[nodiscard]] QByteArray mappedPublicHash(const QByteArray& documentId) const;

  protected:
    void setMappedPublicHash(const QByteArray& documentId, const QByteArray& publicHash);
    [[nodiscard]] const QString& assetDir() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };

  /// PostgreSQL storage: rewrites the asset columns of the canvas tables.
  class AssetMigrationPsql : public AssetMigration
  {
  public:
    AssetMigrationPsql(const QString& assetDir, const QString& module, int version);
    ~AssetMigrationPsql() override;

    bool migrate(SqlConnection& db) override;
    void migrateSingleAsset(SqlConnection& db, const QString& oldHash, const QByteArray& publicHash) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };

  /// JSON document storage (and a client's database, with an empty root):
  /// records the pairs in "asset_files_migration" and rewrites the canvas
  /// documents' node files once the step has committed.
  class AssetMigrationJson : public AssetMigration
  {
  public:
    AssetMigrationJson(const QString& jsonRoot, const QString& assetDir, const QString& module, int version);
    ~AssetMigrationJson() override;

    void migrateSingleAsset(SqlConnection& db, const QString& oldHash, const QByteArray& publicHash) override;
    void finalize(SqlConnection& db) override;
    void committed(SqlConnection& db) override;
    void rolledBack(SqlConnection& db) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };

  /// Rewrites the asset references in the "nodes" array of a JSON document:
  /// values naming an old hash (a key of `map`, raw bytes) become the mapped
  /// public hash. True when the text changed.
  bool rewriteAssetHashesInJsonNodes(QByteArray& json, const QHash<QByteArray, QByteArray>& map);
} // namespace Tandel
