// Fabrel/migrations/MigrationLists.cpp - the data model's database and JSON migration lists.
#include <Fabrel/migrations/MigrationLists.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/documents/QuillonActionMap.hpp>
#include <Fabrel/migrations/JsonStepsAnnotationTable.hpp>
#include <Fabrel/migrations/JsonStepsItemGeometry.hpp>
#include <Fabrel/migrations/StrokeMigration.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Fabrel
{
  namespace
  {
    using Tandel::MigrationStep;

    constexpr int CanvasJsonVersion = 33;
    constexpr int QuillonActionJsonVersion = 4;

    const QString CanvasModule = QStringLiteral("tessary_data_model");

    std::shared_ptr<Tandel::JSONMigration> emptyStep(int version)
    {
      return std::make_shared<Tandel::JSONEmptyMigration>(version);
    }

    /// Registered before any other code of the library runs.
    [[maybe_unused]] const bool s_jsonListsRegistered = [] {
      registerSharedCanvasJsonMigrations();
      registerQuillonActionMapJsonMigrations();
      return true;
    }();
  } // namespace

  std::shared_ptr<Tandel::DBMigrationList> quillonActionMigrations()
  {
    return Tandel::migrationsFromFiles(QStringLiteral("quillon_actions"), QStringLiteral("quillon_action"),
                                       {{1, "001_quillon_action.sql", nullptr},
                                        {2, "002_not_null.sql", nullptr},
                                        {3, "003_revert_not_null.sql", nullptr},
                                        {4, "004_constraints.sql", nullptr}});
  }

  std::shared_ptr<Tandel::DBMigrationList> serverIndexMigrations()
  {
    return Tandel::migrationsFromFiles(QStringLiteral("server_indexes"), QStringLiteral("server_index"),
                                       {{1, "001_server_index.sql", nullptr},
                                        {2, nullptr, nullptr},
                                        {3, "003_folder_owner.sql", nullptr},
                                        {4, "004_canvas_preview.sql", nullptr},
                                        {5, "005_canvas_link_permission.sql", nullptr}});
  }

  std::shared_ptr<Tandel::DBMigrationList> canvasModelMigrations()
  {
    return Tandel::migrationsFromFiles(
      CanvasModule, QStringLiteral("tessary_data_model"),
      {{1, "001_tessary_data_model.sql", nullptr},
       {2, "002_anchor_data.sql", nullptr},
       {3, "003_tessary_tables.sql", nullptr},
       {4, "004_video_output_areas.sql", nullptr},
       {5, "005_asset_original_filename.sql", nullptr},
       {6, "006_streamlined_annotations.sql", nullptr},
       {7, "007_non_uniform_tables.sql", nullptr},
       {8, "008_personal_folders.sql", nullptr},
       {9, "009_presentations.sql", nullptr},
       {10, "010_tessary_bookmarks.sql", nullptr},
       {11, "011_background.sql", nullptr},
       {12, "012_browser_title.sql", nullptr},
       {13, nullptr, std::make_shared<VaryingWidthAnnotationPSQLMigration>(CanvasModule, 13)},
       {14, "014_background.sql", nullptr},
       {15, "015_rdp_connection.sql", nullptr},
       {16, "016_note_padding.sql", nullptr},
       {17, "017_canvas_item_titles.sql", nullptr},
       {18, "018_anchor_origin.sql", nullptr},
       {19, "019_remote_touch_enabled.sql", nullptr},
       {20, "020_table_border.sql", nullptr},
       {21, "021_broken_note_size.sql", nullptr},
       {22, nullptr, nullptr},
       {23, "023_canvas_link.sql", nullptr},
       {24, "024_connectors.sql", nullptr},
       {25, "025_color_presets.sql", nullptr},
       {26, "026_note_text_color.sql", nullptr},
       {27, "027_video_duration_muted.sql", nullptr},
       {28, "028_reset_color_presets_request.sql", nullptr},
       {29, "029_model3d_pose.sql", nullptr},
       {30, "030_model3d_camera.sql", nullptr},
       {31, "031_model3d_roll.sql", nullptr},
       {32, "032_model3d_companions.sql", nullptr},
       {33, "033_background_video.sql", nullptr}});
  }

  std::shared_ptr<Tandel::DBMigrationList> clientStateMigrations()
  {
    // The engine keeps no tables for client states: both steps only record
    // their version.
    return Tandel::migrationsFromFiles(QStringLiteral("client_states"), QString(),
                                       {{1, nullptr, nullptr}, {2, nullptr, nullptr}});
  }

  MigrationLists tessaryServerMigrations(const Tandel::Settings& settings)
  {
    if (settings.isSqlEnabled())
      return tessaryServerMigrationsPsql(settings.assetDir());
    return tessaryServerMigrationsSqlite(settings.jsonStorageRootDir(), settings.assetDir());
  }

  MigrationLists tessaryServerMigrationsPsql(const QString& assetDir)
  {
    return {Tandel::coreServerMigrationsPsql(assetDir), quillonActionMigrations(), serverIndexMigrations(),
            canvasModelMigrations(), clientStateMigrations()};
  }

  MigrationLists tessaryServerMigrationsSqlite(const QString& jsonStorageRoot, const QString& assetDir)
  {
    return {Tandel::coreServerMigrationsSqlite(), Tandel::assetMigrationsSqlite(jsonStorageRoot, assetDir),
            clientStateMigrations()};
  }

  MigrationLists tessaryClientMigrationsSqlite(const QString& assetDir)
  {
    return {Tandel::assetMigrationsSqlite(QString(), assetDir)};
  }

  void registerSharedCanvasJsonMigrations()
  {
    const QByteArray type = SharedCanvas::documentType();
    auto list = std::make_shared<Tandel::JSONMigrationList>(type);
    for (int version = 1; version <= 5; ++version)
      list->addMigration(emptyStep(version));
    list->addMigration(std::make_shared<AnnotationJSONMigration>());
    list->addMigration(std::make_shared<TableCellSizeMigration>());
    list->addMigration(std::make_shared<VectorContainerJSONMigration>());
    list->addMigration(std::make_shared<VaryingWidthAnnotationJSONMigration>());
    for (int version = 10; version <= 15; ++version)
      list->addMigration(emptyStep(version));
    list->addMigration(std::make_shared<NotePaddingJSONMigration>(16));
    list->addMigration(emptyStep(17));
    list->addMigration(std::make_shared<AnchorOriginJSONMigration>(18));
    list->addMigration(emptyStep(19));
    list->addMigration(std::make_shared<TableBorderJSONMigration>(20));
    list->addMigration(std::make_shared<BrokenNoteSizeJSONMigration>(21));
    for (int version = 22; version <= CanvasJsonVersion; ++version)
      list->addMigration(emptyStep(version));
    Tandel::JSONMigrations::instance().addMigrationList(type, std::move(list));
  }

  void registerQuillonActionMapJsonMigrations()
  {
    const QByteArray type = QuillonActionMap::documentType();
    auto list = std::make_shared<Tandel::JSONMigrationList>(type);
    for (int version = 1; version <= QuillonActionJsonVersion; ++version)
      list->addMigration(emptyStep(version));
    Tandel::JSONMigrations::instance().addMigrationList(type, std::move(list));
  }
} // namespace Fabrel
