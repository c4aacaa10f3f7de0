// StoredFormSeeds.cpp - the seeds of the stored forms' fuzz targets: the
// checked-in test documents and node types, JSON documents and imports built
// here, canvas imports behind their layout byte, export archives, settings
// files (checked-in and as the server writes them) and plain SQL dumps with
// the refused commands and statements of the restore tests.
#include "SeedFamilies.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/Settings.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace Tandel;

namespace ZorvFuzz
{
  namespace
  {
    // Compact output holds no line breaks or indentation, and QJsonObject keeps its keys sorted,
    // so equal objects give equal bytes whatever order their keys were inserted in.
    QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    // Builds the smallest node entry these seeds use: the id doubles as the name, the parent is
    // given by its id, and the attribute list starts empty. The root passes "" as its parent. A
    // caller that needs attributes replaces the empty list with insert().
    QJsonObject node(const char* id, const char* parent, const char* type)
    {
      return QJsonObject{{"id", id}, {"type", type}, {"name", id}, {"parentId", parent}, {"attributes", QJsonArray()}};
    }

    // Two targets share the sources read here. JSONStoreFuzz takes the two documents as they are,
    // info first and nodes second, while JSONImportFuzz takes a leading byte before them: 0 in
    // front of plain JSON, 1 in front of compressed parts.
    void jsonSeeds(const SeedWriter& seed)
    {
      // readSource ends the program when a file is gone, so moving this test document means
      // changing both paths here.
      const QByteArray info = readSource(
        QStringLiteral("Tandel/tests/data/jsonstore/3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c/document-info.json"));
      const QByteArray nodes = readSource(
        QStringLiteral("Tandel/tests/data/jsonstore/3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c/document-nodes.json"));
      seed("JSONStoreFuzz", joined({info, nodes}));
      // A tree with broken links beside one good child: "o" names a parent that no entry has, and
      // "l1" and "l2" are each other's parent, so following parentId upwards from either never
      // reaches "r".
      seed("JSONStoreFuzz", joined({info, R"({"rootNodeId":"r","nodes":[
      {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]},
      {"id":"a","type":"test_item","name":"a","parentId":"r","attributes":[]},
      {"id":"o","type":"test_item","name":"o","parentId":"gone","attributes":[]},
      {"id":"l1","type":"test_item","name":"l1","parentId":"l2","attributes":[]},
      {"id":"l2","type":"test_item","name":"l2","parentId":"l1","attributes":[]}]})"}));
      // Siblings whose names differ only after a zero byte.
      seed("JSONStoreFuzz", joined({info, R"({"rootNodeId":"r","nodes":[
      {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]},
      {"id":"a","type":"test_item","name":"twin\u0000a","parentId":"r","attributes":[]},
      {"id":"b\u0000c","type":"test_item","name":"twin\u0000b","parentId":"r","attributes":[]}]})"}));

      // Every value is a string, the version and size included.
      const QJsonObject metadata{{"id", "3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c"},
                                 {"type", "node-test"},
                                 {"name", "imported"},
                                 {"version", "0"},
                                 {"state", "active_autosave"},
                                 {"size", "0"}};
      // Unlike the broken tree above, each parent exists and comes before its children; "b" sits
      // under "a" to give a second level below the root.
      QJsonArray tree{node("r", "", "test_roots"), node("a", "r", "test_items"), node("b", "a", "test_vectors"),
                      node("c", "r", "test_groups")};
      QJsonObject withValue = node("d", "r", "test_items");
      // insert() replaces the empty list that node() set. The two entries show both shapes of an
      // attribute: a single one under "value", and an array under "values" with its element count
      // in "size".
      withValue.insert("attributes",
                       QJsonArray{QJsonObject{{"name", "label"}, {"value", "AwAAAGFiYwA="}},
                                  QJsonObject{{"name", "numbers"}, {"size", 2}, {"values", "AQAAAAIAAAA="}}});
      tree.append(withValue);
      const QByteArray nodesText = json(QJsonObject{{"rootNodeId", "r"}, {"nodes", tree}});
      seed("JSONImportFuzz", char(0) + joined({json(metadata), nodesText}));
      // Each part is compressed on its own and the separator is put between them afterwards, so
      // the input is split first and each piece decompressed after that.
      seed("JSONImportFuzz", char(1) + joined({qCompress(json(metadata)), qCompress(nodesText)}));
      // A copy, so the type can change while metadata keeps "node-test".
      QJsonObject canvas = metadata;
      canvas.insert("type", "zorv-tessary");
      seed("JSONImportFuzz",
           char(0) +
             joined({json(canvas), json(QJsonObject{{"rootNodeId", "r"},
                                                    {"nodes", QJsonArray{node("r", "", "tessary_shared_canvas")}}})}));
      seed("JSONImportFuzz", char(0) + joined({info, nodes}));
    }

    /// Canvas node texts behind the layout byte: strokes of layout 8 for the
    /// stroke step (one readable, one with a line width of 2 bytes, one with
    /// fewer point bytes than its size promises) and a canvas of the newest
    /// layout.
    void canvasImportSeeds(const SeedWriter& seed)
    {
      const auto base64 = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); };
      // Copies the four bytes of each float in the byte order of the machine that runs this; no
      // swap is done, unlike le32 below, which fixes the order.
      const auto floats = [](std::initializer_list<float> values) {
        QByteArray bytes;
        for (float value : values)
          bytes.append(reinterpret_cast<const char*>(&value), 4);
        return bytes;
      };
      // The size comes from the caller and is not worked out from the points, which lets a seed
      // promise more than it holds. A point is two floats, 8 bytes: eight floats with size 4 agree
      // at 32 bytes, while four floats with size 4 leave 16 of the 32 bytes missing.
      const auto stroke = [&](const QByteArray& points, int size, const QByteArray& lineWidth) {
        QJsonObject annotation = node("s", "r", "tessary_annotation");
        annotation.insert("attributes",
                          QJsonArray{QJsonObject{{"name", "points"}, {"values", base64(points)}, {"size", size}},
                                     QJsonObject{{"name", "line-width"}, {"value", base64(lineWidth)}}});
        return json(
          QJsonObject{{"rootNodeId", "r"}, {"nodes", QJsonArray{node("r", "", "tessary_shared_canvas"), annotation}}});
      };
      seed("CanvasImportFuzz", char(8) + stroke(floats({0, 0, 1, 1, 2, 2, 3, 3}), 4, floats({2})));
      // The point data is consistent here (8 bytes, size 1), so only the line width is at odds: 2
      // bytes instead of the 4 of a float.
      seed("CanvasImportFuzz", char(8) + stroke(floats({0, 0}), 1, QByteArray("\x01\x02", 2)));
      seed("CanvasImportFuzz", char(8) + stroke(floats({0, 0, 1, 1}), 4, floats({2})));
      seed("CanvasImportFuzz",
           char(33) +
             json(QJsonObject{{"rootNodeId", "r"}, {"nodes", QJsonArray{node("r", "", "tessary_shared_canvas")}}}));
    }

    /// Export archives: one without assets, one with a format-2 record and
    /// one of format 1.
    void archiveSeeds(const SeedWriter& seed)
    {
      // Lowest byte first on any host: 258 (0x0102) becomes 02 01 00 00.
      auto le32 = [](uint32_t v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
          b[i] = char((v >> (8 * i)) & 0xff);
        return b;
      };
      // Lays out a whole archive: the magic word and a JSON header, each closed by a zero byte,
      // then the metadata and node blocks behind their lengths, then the records, then "end" and a
      // zero byte. With no records the end mark follows the node block directly.
      auto archive = [&](const char* version, const QByteArray& records) {
        QByteArray a("wideshare", 9);
        a.append('\0');
        a.append(QByteArray("{\"version\": \"") + version + "\", \"created\": \"2026-12-16T10:11:12.345\"}");
        a.append('\0');
        const QByteArray metadata = qCompress(json(QJsonObject{{"name", "seed"}, {"preview", "00"}}));
        const QByteArray nodes = qCompress(json(QJsonObject{{"nodes", QJsonArray{}}}));
        // The length counts the compressed bytes, including the four-byte big-endian size that
        // qCompress puts in front of its data, and not the length of the JSON.
        a.append(le32(uint32_t(metadata.size()))).append(metadata);
        a.append(le32(uint32_t(nodes.size()))).append(nodes);
        a.append(records);
        a.append("end", 3).append('\0');
        return a;
      };
      // One asset: the mark "ast" with a zero byte, then hash, name and content, each behind its
      // length. Hash and name have 4-byte lengths, the content an 8-byte one; the 18 bytes of the
      // content below give 12 and seven zero bytes, in hex.
      auto record = [&](const QByteArray& hash, const QByteArray& content) {
        QByteArray r("ast", 3);
        r.append('\0');
        r.append(le32(uint32_t(hash.size()))).append(hash);
        // The 4 is the length of "a.md" and has to change with the name.
        r.append(le32(4)).append("a.md");
        QByteArray size(8, '\0');
        for (int i = 0; i < 8; ++i)
          size[i] = char((uint64_t(content.size()) >> (8 * i)) & 0xff);
        r.append(size).append(content);
        return r;
      };
      const QByteArray content("seed asset content");
      seed("ExportArchiveFuzz", archive("2", {}));
      seed("ExportArchiveFuzz", archive("2", record(Tandel::AssetStorage::privateHashData(content), content)));
      // The hash field is 64 letters, not computed from the content as in the seed before.
      seed("ExportArchiveFuzz", archive("1", record(QByteArray(64, 'o'), content)));
    }

    void nodeTypeSeeds(const SeedWriter& seed)
    {
      for (const char* path :
           {"Tandel/tests/data/nodetypes/node-test.sql", "Tandel/tests/data/nodetypes/engine-test-base.inc",
            "data/TessaryAssets/server/server-index.sql", "data/TessaryAssets/server/zorv-tessary.sql",
            "fuzz/data/node-sql-test.sql"})
        seed("NodeTypesFuzz", readSource(QLatin1String(path)));
    }

    void settingsSeeds(const SeedWriter& seed)
    {
      for (const char* path : {"Torvik/tests/data/ini/mixed-lf.ini", "Torvik/tests/data/ini/server-crlf.ini"})
        seed("SettingsFileFuzz", readSource(QLatin1String(path)));
      // A configuration as the server writes it.
      Settings settings;
      // The values below are picked for the writer's quoting: the password has quotes, a space and
      // a semicolon, which starts a comment in many INI dialects, and the server name has a
      // backslash.
      settings.setSqlEnabled(false);
      settings.setJsonStorageEnabled(true);
      settings.setJsonStorageRootDir(QStringLiteral("/var/lib/zorv/json"));
      settings.setTcpAddress(QStringLiteral("127.0.0.1"));
      settings.setTcpPort(12000);
      settings.setConnectionPassword(QStringLiteral("a \"quoted\" ; secret"));
      settings.setServerName(QStringLiteral("Zorv \\ server"));
      const QString path = ZorvFuzz::scratchFolder() + QStringLiteral("/seed.ini");
      // The file is only a way to get the bytes that save() writes. If saving or opening fails,
      // this seed is left out and the run goes on, whereas readSource would end it.
      if (settings.save(path))
      {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
          seed("SettingsFileFuzz", file.readAll());
      }
    }

    /// Dumps as pg_dump writes them, and the refused commands and statements
    /// of the restore tests: first byte the cut.
    void dumpSeeds(const SeedWriter& seed)
    {
      const QByteArray header = "--\n-- PostgreSQL database dump\n--\n\n\\restrict aZ09key\n\n"
                                "SET standard_conforming_strings = on;\n"
                                "SELECT pg_catalog.set_config('search_path', '', false);\n";
      const QByteArray body =
        "CREATE SCHEMA s;\nCREATE TYPE s.sizef AS (\n\twidth real,\n\theight real\n);\n"
        "COMMENT ON TABLE s.t IS $fn$\nBEGIN RETURN 'x'; END\n$fn$;\n"
        "CREATE TABLE s.t (id integer, \"begin\" text, data text DEFAULT 'it''s', b bytea DEFAULT E'\\\\x',\n"
        "    size numeric(20,0), created timestamp DEFAULT (now() AT TIME ZONE 'UTC'::text) NOT NULL)\n"
        "INHERITS (s.nodes);\n"
        "COPY s.t (id, \"begin\", data) FROM stdin;\n1\t\\! id\t'\n2\t$$\t/*\n\\.\n"
        "SELECT pg_catalog.setval('s.n_seq', 1000, false); -- \\o f\n/* \\i g /* nested */ */\n"
        "ALTER TABLE ONLY s.t\n    ADD CONSTRAINT t_pkey PRIMARY KEY (id);\nCREATE INDEX i ON s.t USING btree "
        "(data);\n";
      const QByteArray end = "\\unrestrict aZ09key\n\n-- PostgreSQL database dump complete\n\n";
      seed("PlainDumpCheckFuzz", char(128) + header + body + end);
      // Each command stands before the header, so ahead of \restrict, with an otherwise ordinary
      // dump after it.
      for (const char* command : {"\\! id > /tmp/planted\n", "\\o /tmp/planted\n", "\\i /tmp/include.sql\n",
                                  "\\copy (SELECT 1) to '/tmp/planted'\n", "\\setenv PAGER id\n"})
        seed("PlainDumpCheckFuzz", char(40) + QByteArray(command) + header + body + end);
      // The command follows the \. that ends the data, so it is no longer a row of the COPY.
      seed("PlainDumpCheckFuzz", char(200) + QByteArray("COPY s.t (a) FROM stdin;\n1\n\\.\n\\! touch /tmp/planted\n"));
      // With standard strings a backslash does not escape, so the literal is 'a\' and the first \!
      // stands outside it; a reader that took \' as an escaped quote would hide it. In the second
      // statement stdin is a column name and the copy goes out, so no data follows and the last
      // line is a command too.
      seed("PlainDumpCheckFuzz",
           char(10) + QByteArray("SELECT 'a\\'; \\! id; --';\nCOPY t (stdin) TO stdout;\n\\! id\n"));
      // Statements beyond pg_dump's forms, which could start a program, touch
      // files of the database host or run code.
      for (const char* statement :
           {"COPY s.t (a) TO PROGRAM 'touch /tmp/planted';\n", "COPY s.t (a) FROM PROGRAM 'id';\n",
            "COPY s.t (a) FROM '/etc/passwd';\n", "DO $$BEGIN PERFORM 1; END$$;\n",
            "CREATE EXTENSION IF NOT EXISTS file_fdw;\n", "SELECT length(pg_read_file('/etc/passwd'));\n",
            "SELECT lo_export(4242, '/tmp/planted');\n",
            "CREATE FUNCTION s.f() RETURNS void LANGUAGE plpython3u AS $$import os$$;\n", "SELECT s.f();\n",
            "CREATE TABLE s.t (a integer DEFAULT s.f());\n", "SET search_path = public;\n"})
        seed("PlainDumpCheckFuzz", char(100) + header + QByteArray(statement) + end);
    }
  } // namespace

  // The families share only the writer, so their order sets nothing but the order of the seeds. A
  // checked-in file that cannot be read ends the program, and the families after it are then not
  // written.
  void writeStoredFormSeeds(const SeedWriter& seed)
  {
    jsonSeeds(seed);
    canvasImportSeeds(seed);
    archiveSeeds(seed);
    nodeTypeSeeds(seed);
    settingsSeeds(seed);
    dumpSeeds(seed);
  }
} // namespace ZorvFuzz
