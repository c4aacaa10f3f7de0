// BackupDumpBench.cpp - backup and restore of a large installation through
// `ServerBackup`, beside the plain tools doing the same job in the same run:
//
// - PostgreSQL: a schema of canvases (documents, canvas roots, notes,
//   anchors, connectors, image items, asset rows and their references), a
//   few hundred MB of rows, and its asset files. Our backup beside plain
//   `pg_dump` plus `cp -al` of the asset folder; our restore beside plain
//   `psql` (the schema dropped and the dump replayed in one transaction, as
//   ours does) plus the asset folder replaced by `cp -al`.
// - JSON store: the same number of documents with the same nodes, in the
//   store's files, and the same asset files. Our backup beside `cp -a` of
//   the store plus `cp -al` of the asset folder; our restore beside the same
//   copies back.
//
// The tools run through wrappers that record each run's wall time and peak
// memory (`/usr/bin/time`), so every figure can be split into the tools'
// time and ours. Counters: "tool_s" (wall time inside pg_dump or psql),
// "rest_s" (the rest of the wall time), "self_cpu_s" and "child_cpu_s" (CPU
// of this process and of its children), "self_peak_MiB" (peak resident
// memory of this process during the iteration), "tool_peak_MiB" and "MB/s"
// (the dump's or the store's bytes over the wall time).
//
// ZORV_BACKUP_BENCH_DOCUMENTS sets the number of canvases (default 2000,
// about 350 MB of rows); ZORV_BACKUP_BENCH_ITERATIONS the iterations of
// each case (default 3).
#include "../tests/support/DocumentTablesTestSupport.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/backup/ServerBackupPSQL.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>

#include <Torvik/base/FlagsT.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

using Tandel::ServerBackup;
using Tandel::ServerBackupPSQL;

namespace
{
  // ConnectorsPerCanvas must stay below this number. Connector n joins note n to note n + 1, so
  // with 100 connectors the last one ends at note 101, which exists among the 200.
  constexpr int NotesPerCanvas = 200;
  constexpr int AnchorsPerCanvas = 50;
  constexpr int ConnectorsPerCanvas = 100;
  // Asset numbers run on from canvas to canvas as (d - 1) * ImagesPerCanvas + n, so image 2 of
  // canvas 3 uses asset 12. The SQL fill, the JSON fill and `writeAssets` all rely on this count
  // to name the same files.
  constexpr int ImagesPerCanvas = 5;
  // Both the real length of a written asset file and the `size` column of its `asset_files` row.
  // It must hold at least an `int`, because `writeAssets` copies the asset's number over the first
  // bytes.
  constexpr int AssetBytes = 4096;
  const QString App = QStringLiteral("zorv-tessary");
  const QString Version = QStringLiteral("26.4.0");
  // Put into SQL text without quotes, here and in the count queries, so it has to be a plain
  // lower-case identifier.
  const QString Schema = QStringLiteral("bench_backup");

  int documentCount()
  {
    // An unset or non-numeric variable reads as 0, so it takes the default just as zero and
    // negative values do. The variable is read again on each call, and the fills and the checks
    // after a restore count on getting the same answer throughout the run.
    const int set = qEnvironmentVariableIntValue("ZORV_BACKUP_BENCH_DOCUMENTS");
    return set > 0 ? set : 2000;
  }

  int iterations()
  {
    // The BENCHMARK registrations call this while the program's static objects are initialised, so
    // the variable has to be set before the process starts.
    const int set = qEnvironmentVariableIntValue("ZORV_BACKUP_BENCH_ITERATIONS");
    return set > 0 ? set : 3;
  }

  [[noreturn]] void fail(const QString& what)
  {
    // `abort` runs no destructors, so the temporary folders of the installations stay on disk
    // after a failure.
    std::fprintf(stderr, "BackupDumpBench: %s\n", what.toUtf8().constData());
    std::abort();
  }

  void run(const QString& program, const QStringList& args)
  {
    QProcess process;
    // The child's error output goes straight to this process's stderr, so the message passed to
    // `fail` needs to name just the command.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    // -1 waits without a time limit, since copying a large tree can outlast the default 30 s. The
    // wait also returns false when the program could not be started, and a crash is told apart
    // from an ordinary exit code, so all three conditions are needed.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
      fail(program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(" failed"));
  }

  int64_t treeBytes(const QString& folder)
  {
    int64_t bytes = 0;
    // Adds up file lengths, not disk blocks. Symbolic links are left out, a file with several hard
    // links counts once per name, and a folder that does not exist gives 0.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      it.next();
      bytes += it.fileInfo().size();
    }
    return bytes;
  }

  /// The id of a node or document named `text`: the hexadecimal MD5 in the
  /// form of a version-4 UUID (the fill script's `u()` makes the same).
  QByteArray uuidOf(const QByteArray& text)
  {
    // Of the 32 hexadecimal digits, those at index 12 and 16 are dropped and the fixed digits 4
    // and 8 stand in their place, which keeps the length at 36 with the hyphens. SQL's `substr`
    // counts from 1, so `mid(13, 3)` here is `substr(h, 14, 3)` there; change both together.
    const QByteArray h = QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
    return h.mid(0, 8) + '-' + h.mid(8, 4) + "-4" + h.mid(13, 3) + "-8" + h.mid(17, 3) + '-' + h.mid(20, 12);
  }

  /// The raw public hash of asset number `k` (the fill script's
  /// `sha256('asset' || k)`).
  QByteArray assetHash(int k)
  {
    return QCryptographicHash::hash("asset" + QByteArray::number(k), QCryptographicHash::Sha256);
  }

  QString assetName(int k) { return QStringLiteral("photo-%1.png").arg(k); }

  /// One store-named file of `AssetBytes` per asset of the canvases.
  void writeAssets(const QString& folder)
  {
    // Numbers start at 1, as in the script's `generate_series`. The default 2000 canvases give
    // 10,000 files, one for each `asset_files` row.
    const int assets = documentCount() * ImagesPerCanvas;
    for (int k = 1; k <= assets; ++k)
    {
      const QString path =
        folder + QLatin1Char('/') + Tandel::AssetStorage::relativeFilePath(assetHash(k), assetName(k));
      // `QFile` does not create folders, so the parent folder of the store path has to exist
      // before the file is opened.
      QDir().mkpath(QFileInfo(path).absolutePath());
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write ") + path);
      // The filler letter repeats every 26 assets: assets 1 and 27 are both filled with 'b'. The
      // number copied over the first bytes, in the machine's byte order, still makes their
      // contents differ.
      QByteArray content(AssetBytes, char('a' + k % 26));
      std::memcpy(content.data(), &k, sizeof k);
      file.write(content);
    }
  }

  /// The text of a note: 200 to 920 characters.
  QByteArray noteText(int d, int n)
  {
    // The seed is 32 hexadecimal digits and 28 characters of filler, 60 in all. Repeated 20 times
    // it gives 1200 characters, enough for the longest cut of 920. Note 13 gets 200 + 3 * 80 = 440
    // characters. Any change here has to be made in `NoteTextSql` too, or the two stores no longer
    // hold the same text.
    const QByteArray seed =
      QCryptographicHash::hash(QByteArray::number(d) + QByteArray::number(n), QCryptographicHash::Md5).toHex() +
      " lorem ipsum dolor sit amet ";
    return seed.repeated(20).left(200 + (n % 10) * 80);
  }

  // The SQL of the same text (`noteText`).
  const char* const NoteTextSql = "left(repeat(md5(d::text || n::text) || ' lorem ipsum dolor sit amet ', 20), "
                                  "200 + (n % 10) * 80)";

  /// The rows of `documentCount()` canvases in the schema's engine tables.
  QByteArray fillScript()
  {
    const QByteArray docs = QByteArray::number(documentCount());
    // The tables and the composite types such as `vector2f` are named without a schema below, so
    // they are looked up through this path. It holds for the whole psql session that runs the
    // script.
    QByteArray sql = "SET search_path TO " + Schema.toUtf8() + ";\n";
    // Created in the session's temporary schema, so it disappears with the session and is not part
    // of the schema that gets dumped. PostgreSQL does not search that schema for function names,
    // which is why the calls below spell out `pg_temp.u`.
    sql += "CREATE FUNCTION pg_temp.u(t text) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT substr(h, 1, 8) || '-' "
           "|| substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-8' || substr(h, 18, 3) || '-' || substr(h, 21, 12) "
           "FROM md5(t) AS h $$;\n";
    // Ids are computed from labels such as 'doc1' and 'root1', so a row can name its document,
    // host or root node without a lookup, and even before the row it names is inserted. The root
    // ids used here are those of the canvases inserted next.
    sql +=
      "INSERT INTO documents (id, name, type, version, state, root_node_id, created, modified, size) "
      "SELECT pg_temp.u('doc' || d), 'Canvas ' || d, 'zorv-tessary', '1', 'active_autosave', pg_temp.u('root' || d), "
      "now(), now(), 250000 FROM generate_series(1, " +
      docs + ") d;\n";
    sql +=
      "INSERT INTO tessary_shared_canvases (id, name, type, document_id, host_node_id, title) "
      "SELECT pg_temp.u('root' || d), 'root', 'tessary_shared_canvas', pg_temp.u('doc' || d), NULL, 'Canvas ' || d "
      "FROM generate_series(1, " +
      docs + ") d;\n";
    sql += "INSERT INTO tessary_connector_containers (id, name, type, document_id, host_node_id) "
           "SELECT pg_temp.u('links' || d), 'connectors', 'tessary_connector_container', pg_temp.u('doc' || d), "
           "pg_temp.u('root' || d) FROM generate_series(1, " +
           docs + ") d;\n";
    // The two series are cross joined: 2000 canvases times 200 notes make 400,000 rows, the number
    // `checkRestored` expects. `NoteTextSql` refers to the aliases `d` and `n`, so they must keep
    // these names. Wrapping it in a `QByteArray` is what lets `+` join it to the literals around
    // it.
    sql +=
      "INSERT INTO tessary_notes (id, name, type, document_id, host_node_id, location, depth, size, scale, pinned, "
      "text, background_color, title, text_color, auto_text_color) "
      "SELECT pg_temp.u('note' || d || '-' || n), 'note ' || n, 'tessary_note', pg_temp.u('doc' || d), "
      "pg_temp.u('root' || d), ROW(n * 10.5, d * 0.25)::vector2f, n * 0.001, ROW(320, 240)::sizef, 1.0, "
      "n % 7 = 0, " +
      QByteArray(NoteTextSql) +
      ", ROW(1, 0.9, 0.4, 1)::color, 'Note ' || n, "
      "ROW(0, 0, 0, 1)::color, true FROM generate_series(1, " +
      docs + ") d, generate_series(1, " + QByteArray::number(NotesPerCanvas) + ") n;\n";
    // `anchor_id` is d * 1000 + n, so anchor 7 of canvas 3 gets 3007. The numbers stay distinct
    // over all canvases as long as a canvas has no more than 1000 anchors.
    sql +=
      "INSERT INTO tessary_anchors (id, name, type, document_id, host_node_id, location, depth, size, scale, pinned, "
      "anchor_name, anchor_id) "
      "SELECT pg_temp.u('anchor' || d || '-' || n), 'anchor ' || n, 'tessary_anchor', pg_temp.u('doc' || d), "
      "pg_temp.u('root' || d), ROW(n * 3.0, d * 0.5)::vector2f, n * 0.002, ROW(800, 600)::sizef, 1.0, false, "
      "'Anchor ' || n, d * 1000 + n FROM generate_series(1, " +
      docs + ") d, generate_series(1, " + QByteArray::number(AnchorsPerCanvas) + ") n;\n";
    // Connectors hang below the canvas's connector container, not below its root node. Both ends
    // are note ids built from the same labels as in the notes' insert: connector 5 runs from note
    // 5 to note 6.
    sql +=
      "INSERT INTO tessary_connectors (id, name, type, document_id, host_node_id, connector_type, src, "
      "src_rel_location, src_auto_location, src_tip, dst, dst_rel_location, dst_auto_location, dst_tip, line_color, "
      "line_width) "
      "SELECT pg_temp.u('link' || d || '-' || n), 'connector ' || n, 'tessary_connector', pg_temp.u('doc' || d), "
      "pg_temp.u('links' || d), 1, pg_temp.u('note' || d || '-' || n), ROW(0.5, 0.5)::vector2f, true, 0, "
      "pg_temp.u('note' || d || '-' || (n + 1)), ROW(0.5, 0.5)::vector2f, true, 2, ROW(0.2, 0.2, 0.2, 1)::color, 2.0 "
      "FROM generate_series(1, " +
      docs + ") d, generate_series(1, " + QByteArray::number(ConnectorsPerCanvas) + ") n;\n";
    // The image's file name and `source` come from the running asset number. Image 2 of canvas 3
    // gets 'photo-12.png' and the SHA-256 of 'asset12', which is what `assetHash(12)` returns for
    // the file on disk.
    sql += "INSERT INTO tessary_image_assets (id, name, type, document_id, host_node_id, location, depth, size, scale, "
           "pinned, original_filename, title, source, backdrop_color) "
           "SELECT pg_temp.u('image' || d || '-' || n), 'image ' || n, 'tessary_image_asset', pg_temp.u('doc' || d), "
           "pg_temp.u('root' || d), ROW(n * 100.0, 50.0)::vector2f, n * 0.003, ROW(1024, 768)::sizef, 0.5, false, "
           "'photo-' || ((d - 1) * " +
           QByteArray::number(ImagesPerCanvas) +
           " + n) || '.png', 'Photo ' || n, "
           "encode(sha256(('asset' || ((d - 1) * " +
           QByteArray::number(ImagesPerCanvas) +
           " + n))::bytea), 'hex'), ROW(0, 0, 0, 1)::color "
           "FROM generate_series(1, " +
           docs + ") d, generate_series(1, " + QByteArray::number(ImagesPerCanvas) + ") n;\n";
    // One row per file that `writeAssets` makes, with the same public hash in hexadecimal form.
    // The private hash is the hash of a different label, so it does not match the public one.
    sql += "INSERT INTO asset_files (public_hash, private_hash, size, created, original_filename, verified) "
           "SELECT encode(sha256(('asset' || k)::bytea), 'hex'), encode(sha256(('private' || k)::bytea), 'hex'), " +
           QByteArray::number(AssetBytes) + ", now(), 'photo-' || k || '.png', true FROM generate_series(1, " + docs +
           " * " + QByteArray::number(ImagesPerCanvas) + ") k;\n";
    // Reads the image rows back, so it has to follow their insert. The asset numbers within a
    // canvas differ, so no pair of document and hash comes up twice.
    sql += "INSERT INTO document_referenced_assets (document_id, asset_hash) "
           "SELECT document_id, source FROM tessary_image_assets;\n";
    // Collects planner statistics for the new rows, which the inserts do not do by themselves.
    sql += "ANALYZE;\n";
    return sql;
  }

  /// Runs of pg_dump and psql as the wrappers record them.
  struct ToolRun
  {
    double seconds = 0;
    double peakMiB = 0;
  };

  /// A folder with "pg_dump" and "psql" that run the installed tools under
  /// /usr/bin/time, appending "<wall seconds> <peak KiB>" per run to a log.
  struct ToolWrappers
  {
    // Owns the scripts and the log and deletes them when the object goes, so the wrappers must
    // outlive anything configured with `folder()`.
    QTemporaryDir dir;
    QString log;

    ToolWrappers()
    {
      log = dir.filePath(QStringLiteral("runs.log"));
      for (const char* tool : {"pg_dump", "psql"})
      {
        const QString real = ServerBackupPSQL::executableWithPath(QString::fromLatin1(tool));
        const QString path = dir.filePath(QString::fromLatin1(tool));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
          fail(QStringLiteral("cannot write ") + path);
        // `-o` with `-a` appends the figures to the log and keeps them out of the tool's own error
        // output. `%e` is the elapsed time in seconds and `%M` the peak resident size in KiB.
        // `exec` leaves no shell in between, `time` passes on the tool's exit code, and the quoted
        // "$@" keeps arguments that contain spaces, such as whole SQL statements, in one piece.
        file.write("#!/bin/sh\nexec /usr/bin/time -a -o '" + log.toUtf8() + "' -f '%e %M' '" + real.toUtf8() +
                   "' \"$@\"\n");
        // Closing writes out the buffered text and drops the write handle. Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        // New files are not executable by default, so without this the wrappers could not be
        // started.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      }
    }

    QString folder() const { return dir.path(); }

    /// The runs recorded since the last call, summed (seconds) and at most
    /// (memory).
    ToolRun take()
    {
      ToolRun total;
      QFile file(log);
      // No log means that no wrapped tool ran since the last call, and the result is zero. That is
      // the normal case for the JSON benchmarks.
      if (!file.open(QIODevice::ReadOnly))
        return total;
      for (const QByteArray& line : file.readAll().split('\n'))
      {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        // Skips the empty piece after the last newline and the notice that `time` adds when a
        // command exits with an error, which has more than two words.
        if (fields.size() != 2)
          continue;
        // Tools run one after another, so their times add up while the peak is the largest single
        // one. Lines "12.50 20480" and "3.00 40960" give 15.5 s and 40 MiB.
        total.seconds += fields[0].toDouble();
        total.peakMiB = std::max(total.peakMiB, fields[1].toDouble() / 1024.0);
      }
      file.close();
      // Removing the log is what makes the next call start from nothing; the next tool run creates
      // it again.
      QFile::remove(log);
      return total;
    }
  };

  /// CPU of this process and of its waited-for children, and this
  /// process's peak memory since `start`.
  class Usage
  {
  public:
    void start()
    {
      // Writing 5 resets the peak resident size (VmHWM) to the current one.
      if (FILE* f = std::fopen("/proc/self/clear_refs", "w"))
      {
        std::fputs("5", f);
        std::fclose(f);
      }
      // Readings taken at the start; `stop` adds the differences to the totals, so one object can
      // go through many start and stop pairs.
      m_self = cpu(RUSAGE_SELF);
      m_children = cpu(RUSAGE_CHILDREN);
    }
    void stop()
    {
      selfCpu += cpu(RUSAGE_SELF) - m_self;
      // The kernel counts a child here once it has ended and been waited for, along with the
      // descendants it waited for itself. The tool below `time` is therefore included as soon as
      // `QProcess` has seen the wrapper finish.
      childCpu += cpu(RUSAGE_CHILDREN) - m_children;
      // The largest peak over the iterations, not a sum. Where the reset in `start` was not
      // possible, the value is the peak since the process began.
      peakMiB = std::max(peakMiB, double(peakKiB()) / 1024.0);
    }

    double selfCpu = 0;
    double childCpu = 0;
    double peakMiB = 0;

  private:
    static double cpu(int who)
    {
      rusage usage = {};
      ::getrusage(who, &usage);
      // User and system time together, with whole seconds and microseconds added separately: 2 s
      // and 500,000 us make 2.5.
      return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    static long peakKiB()
    {
      QFile status(QStringLiteral("/proc/self/status"));
      if (!status.open(QIODevice::ReadOnly))
        return 0;
      for (const QByteArray& line : status.readAll().split('\n'))
      {
        if (line.startsWith("VmHWM:"))
          return line.mid(6).trimmed().split(' ').value(0).toLong();
      }
      return 0;
    }
    double m_self = 0;
    double m_children = 0;
  };

  /// What one timed case accumulates over its iterations.
  struct Measure
  {
    Usage usage;
    ToolRun tools;
    double wall = 0;
    std::chrono::steady_clock::time_point began;

    void begin()
    {
      // The clock starts last here and is read first in `end`, so the work on /proc and on the
      // tool log stays outside the wall time.
      usage.start();
      began = std::chrono::steady_clock::now();
    }
    void end(ToolWrappers& wrappers)
    {
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      usage.stop();
      // Taking the runs also empties the log, so a run is added to the totals once.
      const ToolRun run = wrappers.take();
      tools.seconds += run.seconds;
      tools.peakMiB = std::max(tools.peakMiB, run.peakMiB);
    }
    void report(benchmark::State& state, int64_t bytes) const
    {
      // Times are sums over the iterations and are divided here into means, while the two peaks
      // stay as they are. With 350 MB and 30 s of wall time over 3 iterations, an iteration took
      // 10 s and "MB/s" shows 35.
      const double n = double(state.iterations());
      state.counters["tool_s"] = tools.seconds / n;
      state.counters["rest_s"] = (wall - tools.seconds) / n;
      state.counters["self_cpu_s"] = usage.selfCpu / n;
      state.counters["child_cpu_s"] = usage.childCpu / n;
      state.counters["self_peak_MiB"] = usage.peakMiB;
      state.counters["tool_peak_MiB"] = tools.peakMiB;
      state.counters["MB/s"] = double(bytes) / 1e6 / (wall / n);
    }
  };

  /// A stopped PostgreSQL installation: the schema migrated and filled, its
  /// asset files, and one backup of it that the restores replay.
  struct PgInstallation
  {
    // Members are destroyed in reverse order, so declaring the cluster first keeps it alive until
    // the folders and wrappers that depend on it are gone.
    TandelBench::BenchCluster cluster;
    QTemporaryDir dir;
    ToolWrappers wrappers;
    Tandel::Settings settings;
    QString backup;
    QString passFile;
    int64_t dumpBytes = 0;

    PgInstallation()
    {
      if (!cluster.running)
        fail(QStringLiteral("the private cluster did not start"));
      settings = cluster.settings;
      settings.setSqlEnabled(true);
      settings.setJsonStorageEnabled(false);
      settings.setSqlSchemaName(Schema);
      settings.setRoot(dir.filePath(QStringLiteral("root")));
      settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
      // Points the backup code at the wrappers instead of the installed tools. This is how the
      // tool time inside `createBackup` and `restoreBackup` gets into the log.
      settings.setPostgreSQLToolsDir(wrappers.folder());
      // A dump or replay of this size may take longer than the default
      // 120 s on a loaded machine; the figures say how long the tools took.
      settings.setBackupToolSeconds(3600);
      QDir().mkpath(settings.root());
      QDir().mkpath(settings.assetDir());
      // The plain tools' password file (0600, the cluster's throw-away password).
      passFile = dir.filePath(QStringLiteral("pgpass"));
      {
        QFile file(passFile);
        if (!file.open(QIODevice::WriteOnly))
          fail(QStringLiteral("cannot write the password file"));
        // Set before the password is written, so it is at no moment in a file with wider
        // permissions. The PostgreSQL client library also ignores a password file that group or
        // others can access.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QByteArray password = settings.sqlPassword().toUtf8();
        // In this file format a colon separates fields and a backslash escapes. Backslashes must
        // be doubled first, or those added for the colons would be doubled as well: `a:b\c`
        // becomes `a\:b\\c`.
        password.replace('\\', "\\\\").replace(':', "\\:");
        file.write("*:*:*:*:" + password + "\n");
      }
      {
        // The migrations create the tables that the fill script inserts into, so they have to
        // succeed first. The connection is stopped before psql starts.
        Tandel::PsqlConnection connection;
        if (!connection.init(
              settings, TandelTest::withDocumentTablesForTest({Tandel::coreServerMigrationsPsql(settings.assetDir())})))
          fail(QStringLiteral("migrations failed"));
        connection.stop();
      }
      const QString script = dir.filePath(QStringLiteral("fill.sql"));
      {
        // The inner block closes the file, which writes out its buffer, before psql reads it.
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
          fail(QStringLiteral("cannot write the fill script"));
        file.write(fillScript());
      }
      const auto filled = std::chrono::steady_clock::now();
      {
        QProcess psql;
        psql.setProgram(ServerBackupPSQL::executableWithPath(QStringLiteral("psql")));
        psql.setStandardOutputFile(QProcess::nullDevice());
        // `-X` skips the user's psql start-up file. Without ON_ERROR_STOP psql would carry on
        // after a failed statement and still exit with 0, leaving a partly filled schema.
        ServerBackupPSQL(settings).executePgProcess(psql,
                                                    {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                                                     QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-f"), script});
      }
      writeAssets(settings.assetDir());
      wrappers.take();
      // The size covers indexes and out-of-line storage too, since `pg_total_relation_size`
      // includes them. Restricting the query to ordinary tables (`relkind = 'r'`) keeps the
      // indexes from being counted a second time.
      std::fprintf(stderr, "BackupDumpBench: filled %d canvases in %.1f s; schema %s\n", documentCount(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count(),
                   query(QStringLiteral("SELECT pg_size_pretty(sum(pg_total_relation_size(c.oid))) FROM pg_class c "
                                        "JOIN pg_namespace s ON s.oid = c.relnamespace WHERE s.nspname = '%1' AND "
                                        "c.relkind = 'r'")
                           .arg(Schema))
                     .constData());

      backup = dir.filePath(QStringLiteral("reference-backup"));
      ServerBackup(settings, App, Version).createBackup(backup, {}, QString());
      // The size of this one dump is the byte count behind "MB/s" in all four PostgreSQL cases, so
      // their rates can be compared directly.
      dumpBytes = QFileInfo(ServerBackupPSQL::sqlFilename(backup)).size();
      wrappers.take();
      std::fprintf(stderr, "BackupDumpBench: dump of %.1f MB, %lld rows of notes\n", double(dumpBytes) / 1e6,
                   query(QStringLiteral("SELECT count(*) FROM %1.tessary_notes").arg(Schema)).toLongLong());
    }

    /// The connection arguments of the plain tools.
    QStringList connection() const
    {
      // `-w` forbids a password prompt. With a missing or wrong password file the tool then fails
      // at once, where a prompt could leave the wait without a time limit hanging.
      return {QStringLiteral("-U"), settings.sqlUserName(), QStringLiteral("-p"), QString::number(settings.sqlPort()),
              QStringLiteral("-h"), settings.sqlHost(),     QStringLiteral("-d"), settings.sqlDatabaseName(),
              QStringLiteral("-w")};
    }

    /// Runs a plain tool (through its wrapper) and fails on any error.
    QByteArray tool(const QString& name, const QStringList& args) const
    {
      QProcess process;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      // Supplies the password through a file named in the environment, so it does not show up in
      // the process's argument list.
      environment.insert(QStringLiteral("PGPASSFILE"), passFile);
      process.setProcessEnvironment(environment);
      process.start(wrappers.folder() + QLatin1Char('/') + name, connection() + args);
      if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(name + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError()));
      return process.readAllStandardOutput();
    }

    QByteArray query(const QString& sql) const
    {
      // `-t` and `-A` strip headers and padding, so a single value comes back bare: "400000\n"
      // becomes "400000" after trimming.
      return tool(QStringLiteral("psql"), {QStringLiteral("-X"), QStringLiteral("-tA"), QStringLiteral("-c"), sql})
        .trimmed();
    }

    /// Fails unless the schema holds every note and asset row again.
    void checkRestored()
    {
      const QByteArray notes = query(QStringLiteral("SELECT count(*) FROM %1.tessary_notes").arg(Schema));
      const QByteArray assets = query(QStringLiteral("SELECT count(*) FROM %1.asset_files").arg(Schema));
      // Text that is not a number converts to 0 and so counts as a mismatch. With the defaults,
      // 400,000 notes and 10,000 asset rows are expected. The products are taken in 64 bits so
      // that large document counts do not overflow `int`.
      if (notes.toLongLong() != int64_t(documentCount()) * NotesPerCanvas ||
          assets.toLongLong() != int64_t(documentCount()) * ImagesPerCanvas)
        fail(QStringLiteral("restored %1 notes and %2 assets")
               .arg(QString::fromLatin1(notes), QString::fromLatin1(assets)));
      // The two count queries ran through the wrappers, so their runs are taken off the log here
      // and do not count towards the next iteration.
      wrappers.take();
    }
  };

  PgInstallation& pg()
  {
    // Built on the first call and shared by the four PostgreSQL cases, so the long fill happens
    // once, and not at all when a filter selects none of them. The cases call this before their
    // timing loop, which keeps the fill out of the measured time.
    static PgInstallation installation;
    return installation;
  }

  void BM_PostgresBackup_ServerBackup(benchmark::State& state)
  {
    PgInstallation& p = pg();
    const ServerBackup backup(p.settings, App, Version);
    const QString target = p.dir.filePath(QStringLiteral("ours"));
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      backup.createBackup(target, Torvik::FlagsT<ServerBackup::BackupFlag>(ServerBackup::DeleteTarget), QString());
      measure.end(p.wrappers);
      // `Measure` has already stopped its own clock in `end`; the pause keeps the clean-up out of
      // the benchmark library's time as well.
      state.PauseTiming();
      // Leaves no target behind for the next iteration. Deleting hard links removes names only, so
      // the installation's asset files keep their content.
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
    measure.report(state, p.dumpBytes);
  }

  void BM_PostgresBackup_PgDumpCpAl(benchmark::State& state)
  {
    PgInstallation& p = pg();
    const QString target = p.dir.filePath(QStringLiteral("plain"));
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      // Part of the timed work, because `pg_dump -f` does not create the folder it writes into.
      QDir().mkpath(target);
      p.tool(QStringLiteral("pg_dump"),
             {QStringLiteral("--no-acl"), QStringLiteral("--schema=") + Schema, QStringLiteral("--no-owner"),
              QStringLiteral("-f"), target + QStringLiteral("/db_dump.sql")});
      // `-l` makes hard links instead of copying data, which works only within one file system.
      // The destination must not exist yet, or cp would place the asset folder inside it.
      run(QStringLiteral("/bin/cp"),
          {QStringLiteral("-al"), p.settings.assetDir(), target + QStringLiteral("/assets")});
      measure.end(p.wrappers);
      state.PauseTiming();
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
    measure.report(state, p.dumpBytes);
  }

  void BM_PostgresRestore_ServerBackup(benchmark::State& state)
  {
    PgInstallation& p = pg();
    const ServerBackup backup(p.settings, App, Version);
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      // Replaces the live schema and asset folder with those of the reference backup, which holds
      // the same rows. The installation is therefore ready for the next iteration or case.
      backup.restoreBackup(p.backup, QString());
      measure.end(p.wrappers);
      state.PauseTiming();
      p.checkRestored();
      state.ResumeTiming();
    }
    measure.report(state, p.dumpBytes);
  }

  void BM_PostgresRestore_PsqlCpAl(benchmark::State& state)
  {
    PgInstallation& p = pg();
    const QString dump = ServerBackupPSQL::sqlFilename(p.backup);
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      // psql runs the `-c` and `-f` parts in the given order, and `--single-transaction` puts them
      // all in one transaction, so a failed replay also rolls back the drop. Raising the message
      // level silences the notices about the objects that the cascade drops.
      p.tool(QStringLiteral("psql"),
             {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
              QStringLiteral("--single-transaction"), QStringLiteral("-c"),
              QStringLiteral("SET client_min_messages TO warning"), QStringLiteral("-c"),
              QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(Schema), QStringLiteral("-f"), dump});
      // The old folder has to go first, since cp would otherwise link the backup's folder into it.
      // Where its files are links into the backup, only the names go and the backup stays whole.
      run(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), p.settings.assetDir()});
      run(QStringLiteral("/bin/cp"),
          {QStringLiteral("-al"), ServerBackup::assetDirname(p.backup), p.settings.assetDir()});
      measure.end(p.wrappers);
      state.PauseTiming();
      p.checkRestored();
      state.ResumeTiming();
    }
    measure.report(state, p.dumpBytes);
  }

  // Real time is used because most of the work happens in other processes, whose CPU time the
  // library does not count for this one. The iteration count is fixed, so the library does not
  // repeat these long cases to reach a minimum time. Cases run in the order of registration,
  // backups before restores.
  BENCHMARK(BM_PostgresBackup_ServerBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
  BENCHMARK(BM_PostgresBackup_PgDumpCpAl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
  BENCHMARK(BM_PostgresRestore_ServerBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
  BENCHMARK(BM_PostgresRestore_PsqlCpAl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());

  // The JSON store.

  QByteArray encoded(uint32_t type, const QVariant& value)
  {
    // Shared by all calls, as the function runs several times for most nodes and the registry does
    // not change. `type` has to be the wire type that fits the variant, since it alone selects the
    // serializer.
    static const Wendrel::TypeRegistry registry;
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(type)(writer, value);
    return bundle.packet();
  }

  /// Floats in the byte order of the bundles (tuples of the node types).
  QByteArray floats(std::initializer_list<float> values)
  {
    QByteArray bytes;
    for (const float value : values)
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
  }

  /// A JSON store of the same canvases as the PostgreSQL fill, written
  /// through the store's own document class, and the same asset files.
  struct JsonInstallation
  {
    QTemporaryDir dir;
    // `Measure::end` needs wrappers, but the settings below do not point at them. In the JSON
    // cases "tool_s" is therefore 0 and "rest_s" is the whole wall time, the runs of cp and rm
    // included.
    ToolWrappers wrappers;
    Tandel::Settings settings;
    QString backup;
    int64_t storeBytes = 0;

    JsonInstallation()
    {
      settings.setSqlEnabled(false);
      settings.setJsonStorageEnabled(true);
      settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json")));
      settings.setRoot(dir.filePath(QStringLiteral("root")));
      settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
      QDir().mkpath(settings.root());
      const auto started = std::chrono::steady_clock::now();
      writeStore();
      writeAssets(settings.assetDir());
      // Counts the document store only. The assets lie in a folder of their own and do not enter
      // "MB/s".
      storeBytes = treeBytes(settings.jsonStorageRootDir());
      std::fprintf(stderr, "BackupDumpBench: wrote %d JSON documents (%.1f MB) in %.1f s\n", documentCount(),
                   double(storeBytes) / 1e6,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      backup = dir.filePath(QStringLiteral("reference-backup"));
      ServerBackup(settings, App, Version).createBackup(backup, {}, QString());
      // Asks for at least one subfolder in the backup's asset folder, so it notices a backup that
      // took no assets but does not compare the number of files.
      const int backedUp = QDir(ServerBackup::assetDirname(backup)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
      if (backedUp == 0)
        fail(QStringLiteral("the JSON backup found no assets"));
    }

    void writeStore()
    {
      using namespace Wendrel::WireTypeId;
      // Made once and shared by the nodes of all documents. Unlike in the SQL fill, location and
      // depth are thus the same for all nodes, and anchors and images have the size of the notes.
      const QByteArray location = floats({10.5f, 0.25f}), size = floats({320, 240}), color = floats({1, 0.9f, 0.4f, 1});
      const QByteArray black = floats({0, 0, 0, 1}), depth = encoded(Float, 0.5f), scale = encoded(Float, 1.0f);
      const QByteArray yes = encoded(Bool, true), no = encoded(Bool, false);
      for (int d = 1; d <= documentCount(); ++d)
      {
        const QByteArray n = QByteArray::number(d);
        // The labels are those of the SQL fill, so canvas 1 and its nodes have the same ids in
        // both stores.
        const QByteArray id = uuidOf("doc" + n);
        const QByteArray root = uuidOf("root" + n);
        const QByteArray links = uuidOf("links" + n);
        Tandel::JSONStorageDocument document;
        document.setDirName(settings.jsonStorageRootDir() + QLatin1Char('/') + QString::fromLatin1(id));
        document.setDocumentId(id);
        document.setDocumentType("zorv-tessary");
        document.setDocumentName(QStringLiteral("Canvas %1").arg(d));
        document.setDocumentVersion(Tandel::JSONStorageDocument::currentJSONVersion("zorv-tessary"));
        document.setDocumentState(Tandel::DocumentStateActiveAutosave);
        document.setSize(250000);
        document.setRootNodeId(root);
        // Adds the node to the document and hands back the same shared object, so the callers can
        // still set its values afterwards. It captures `document` by reference and is valid only
        // within this pass of the loop.
        auto node = [&](const QByteArray& nodeId, const QByteArray& type, const QByteArray& name,
                        const QByteArray& parent) {
          auto made = std::make_shared<Tandel::JSONStorageNode>();
          made->id = nodeId;
          made->type = type;
          made->name = name;
          made->parentId = parent;
          document.addNode(made);
          return made;
        };
        // The empty parent marks the root, where the SQL fill has a NULL host node.
        node(root, "tessary_shared_canvas", "root", {})
          ->setSimpleValue("title", encoded(Text, QStringLiteral("Canvas %1").arg(d)));
        node(links, "tessary_connector_container", "connectors", root);
        for (int i = 1; i <= NotesPerCanvas; ++i)
        {
          const QByteArray k = QByteArray::number(i);
          auto note = node(uuidOf("note" + n + '-' + k), "tessary_note", "note " + k, root);
          note->setSimpleValue("location", location);
          note->setSimpleValue("depth", depth);
          note->setSimpleValue("size", size);
          note->setSimpleValue("scale", scale);
          note->setSimpleValue("pinned", i % 7 == 0 ? yes : no);
          note->setSimpleValue("text", encoded(Text, QString::fromLatin1(noteText(d, i))));
          // Value names are written with hyphens here, where the SQL columns have underscores:
          // "background-color" is the column `background_color`.
          note->setSimpleValue("background-color", color);
          note->setSimpleValue("title", encoded(Text, QStringLiteral("Note %1").arg(i)));
          note->setSimpleValue("text-color", black);
          note->setSimpleValue("auto-text-color", yes);
        }
        for (int i = 1; i <= AnchorsPerCanvas; ++i)
        {
          const QByteArray k = QByteArray::number(i);
          auto anchor = node(uuidOf("anchor" + n + '-' + k), "tessary_anchor", "anchor " + k, root);
          anchor->setSimpleValue("location", location);
          anchor->setSimpleValue("depth", depth);
          anchor->setSimpleValue("size", size);
          anchor->setSimpleValue("scale", scale);
          anchor->setSimpleValue("pinned", no);
          anchor->setSimpleValue("anchor-name", encoded(Text, QStringLiteral("Anchor %1").arg(i)));
          // Widened to 64 bits before the multiplication, so a high document number does not
          // overflow `int`.
          anchor->setSimpleValue("anchor-id", encoded(Int64, qlonglong(d) * 1000 + i));
        }
        for (int i = 1; i <= ConnectorsPerCanvas; ++i)
        {
          const QByteArray k = QByteArray::number(i);
          auto link = node(uuidOf("link" + n + '-' + k), "tessary_connector", "connector " + k, links);
          link->setSimpleValue("connector-type", encoded(Int32, 1));
          link->setSimpleValue("src", encoded(Text, QString::fromLatin1(uuidOf("note" + n + '-' + k))));
          link->setSimpleValue("src-rel-location", location);
          link->setSimpleValue("src-auto-location", yes);
          link->setSimpleValue("src-tip", encoded(Int32, 0));
          // The target is the next note, whose id is recomputed from its label; the note itself is
          // not looked up.
          link->setSimpleValue(
            "dst", encoded(Text, QString::fromLatin1(uuidOf("note" + n + '-' + QByteArray::number(i + 1)))));
          link->setSimpleValue("dst-rel-location", location);
          link->setSimpleValue("dst-auto-location", yes);
          link->setSimpleValue("dst-tip", encoded(Int32, 2));
          link->setSimpleValue("line-color", black);
          link->setSimpleValue("line-width", encoded(Float, 2.0f));
        }
        for (int i = 1; i <= ImagesPerCanvas; ++i)
        {
          // The same running number as in the SQL fill, so both the file name and the hash lead to
          // a file that `writeAssets` creates.
          const int asset = (d - 1) * ImagesPerCanvas + i;
          const QByteArray k = QByteArray::number(i);
          auto image = node(uuidOf("image" + n + '-' + k), "tessary_image_asset", "image " + k, root);
          image->setSimpleValue("location", location);
          image->setSimpleValue("depth", depth);
          image->setSimpleValue("size", size);
          image->setSimpleValue("scale", scale);
          image->setSimpleValue("pinned", no);
          image->setSimpleValue("original-filename", encoded(Text, assetName(asset)));
          image->setSimpleValue("title", encoded(Text, QStringLiteral("Photo %1").arg(i)));
          image->setSimpleValue("source", encoded(Asset, QString::fromLatin1(assetHash(asset).toHex())));
          image->setSimpleValue("backdrop-color", black);
        }
        QDir().mkpath(document.dirName());
        if (!document.save())
          fail(QStringLiteral("cannot save document ") + QString::fromLatin1(id));
        document.markClean();
      }
    }

    /// Fails unless the store holds every document again.
    void checkRestored() const
    {
      // The fill gives each document a folder of its own in the store, so counting folders counts
      // documents. The files inside are not opened, and the assets are not checked here.
      const int documents = QDir(settings.jsonStorageRootDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
      if (documents != documentCount())
        fail(QStringLiteral("restored %1 JSON documents").arg(documents));
    }
  };

  JsonInstallation& json()
  {
    // As with `pg()`, the store is written on the first call, before the timing loop, and then
    // serves the four JSON cases.
    static JsonInstallation installation;
    return installation;
  }

  void BM_JsonBackup_ServerBackup(benchmark::State& state)
  {
    JsonInstallation& j = json();
    const ServerBackup backup(j.settings, App, Version);
    const QString target = j.dir.filePath(QStringLiteral("ours"));
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      backup.createBackup(target, Torvik::FlagsT<ServerBackup::BackupFlag>(ServerBackup::DeleteTarget), QString());
      measure.end(j.wrappers);
      state.PauseTiming();
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
    measure.report(state, j.storeBytes);
  }

  void BM_JsonBackup_CpA(benchmark::State& state)
  {
    JsonInstallation& j = json();
    const QString target = j.dir.filePath(QStringLiteral("plain"));
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      QDir().mkpath(target);
      // Documents are copied in full while the assets are only linked, so most bytes written here
      // come from the store. Both destinations must be new, which the removal after each iteration
      // ensures.
      run(QStringLiteral("/bin/cp"),
          {QStringLiteral("-a"), j.settings.jsonStorageRootDir(), target + QStringLiteral("/documents")});
      run(QStringLiteral("/bin/cp"),
          {QStringLiteral("-al"), j.settings.assetDir(), target + QStringLiteral("/assets")});
      measure.end(j.wrappers);
      state.PauseTiming();
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
    measure.report(state, j.storeBytes);
  }

  void BM_JsonRestore_ServerBackup(benchmark::State& state)
  {
    JsonInstallation& j = json();
    const ServerBackup backup(j.settings, App, Version);
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      // Restores over the live store from the reference backup made when the installation was
      // built, so each iteration starts from the same set of documents.
      backup.restoreBackup(j.backup, QString());
      measure.end(j.wrappers);
      state.PauseTiming();
      j.checkRestored();
      state.ResumeTiming();
    }
    measure.report(state, j.storeBytes);
  }

  void BM_JsonRestore_CpA(benchmark::State& state)
  {
    JsonInstallation& j = json();
    Measure measure;
    for (auto _ : state)
    {
      measure.begin();
      // Both folders must be gone before the copies, or cp would nest the backup's folders inside
      // them.
      run(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), j.settings.jsonStorageRootDir(), j.settings.assetDir()});
      // A full copy, so the restored documents share no files with the backup. The assets below
      // are hard links and do share theirs.
      run(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), Tandel::ServerBackupJSON::documentsDirname(j.backup),
                                      j.settings.jsonStorageRootDir()});
      run(QStringLiteral("/bin/cp"),
          {QStringLiteral("-al"), ServerBackup::assetDirname(j.backup), j.settings.assetDir()});
      measure.end(j.wrappers);
      state.PauseTiming();
      j.checkRestored();
      state.ResumeTiming();
    }
    measure.report(state, j.storeBytes);
  }

  BENCHMARK(BM_JsonBackup_ServerBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
  BENCHMARK(BM_JsonBackup_CpA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
  BENCHMARK(BM_JsonRestore_ServerBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
  BENCHMARK(BM_JsonRestore_CpA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations());
} // namespace
