// Fabrel/migrations/StrokeMigration.cpp - old ink strokes become strokes of Bezier nodes,
// in stored JSON documents and in the PostgreSQL store.
#include <Fabrel/migrations/StrokeMigration.hpp>

#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Wendrel/BundleReaderCore.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <charconv>
#include <cmath>

namespace Fabrel
{
  namespace
  {
    using Geomi::Vector2f;
    using Geomi::Vector3f;

    // The threshold below which an interior node's handles count as bent.
    constexpr float StraightDot = 0.999f;

    float lengthOf(const Vector2f& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

    Vector3f withZ(const Vector2f& p, float z) { return Vector3f(p.x, p.y, z); }

    const QString PointsName = QStringLiteral("points");
    const QString LineWidthName = QStringLiteral("line-width");

    /// The first 4 bytes of the first "line-width" value as a float; 1
    /// without one. Throws the bundle reader's error on a shorter value.
    float lineWidthOf(const QJsonArray& attributes)
    {
      for (const QJsonValue& value : attributes)
      {
        const QJsonObject attribute = value.toObject();
        if (attribute.value(QStringLiteral("name")).toString() != LineWidthName)
          continue;
        const QByteArray bytes = QByteArray::fromBase64(attribute.value(QStringLiteral("value")).toString().toLatin1());
        Wendrel::BundleReaderCore reader(bytes);
        return reader.readValue<float>();
      }
      return 1.0f;
    }

    /// The converted copy of one "points" attribute object.
    QJsonObject convertedPoints(QJsonObject attribute, float lineWidth)
    {
      const QByteArray bytes = QByteArray::fromBase64(attribute.value(QStringLiteral("values")).toString().toLatin1());
      const int count = attribute.value(QStringLiteral("size")).toInt();
      // The count comes from the file: the points are read one at a time, so
      // a count beyond the bytes fails at the first missing point instead of
      // allocating for what it promised.
      std::vector<Vector2f> points;
      Wendrel::BundleReaderCore reader(bytes);
      for (int i = 0; i < count; ++i)
        points.push_back(reader.readValue<Vector2f>());
      const std::vector<Glimra::BezierNode> nodes =
        bezierNodesFromControlPoints(points, lineWidth, true).value_or(std::vector<Glimra::BezierNode>());
      QByteArray packed;
      packed.reserve(int(nodes.size()) * Glimra::BezierNode::wireSize);
      for (const Glimra::BezierNode& node : nodes)
        packed += node.toBytes();
      attribute.insert(QStringLiteral("values"), QString::fromLatin1(packed.toBase64()));
      attribute.insert(QStringLiteral("size"), int(nodes.size()));
      return attribute;
    }

    /// One float as the shortest text of at most 9 significant digits in
    /// the general format: enough for every float to read back unchanged,
    /// whatever locale the process runs in.
    void appendFloat(QString& out, float value)
    {
      char buffer[32];
      const auto written = std::to_chars(buffer, buffer + sizeof(buffer), double(value), std::chars_format::general, 9);
      out += QLatin1String(buffer, int(written.ptr - buffer));
    }

    struct StoredStroke
    {
      QString id;
      float lineWidth = 1.0f;
      QString points;
    };

    void logQueryFailure(const char* what, const QSqlQuery& query)
    {
      Torvik::Trace::error("VaryingWidthAnnotationPSQLMigration # %s: \"%s\" (%s)", what,
                           query.lastError().text().toUtf8().constData(), query.lastQuery().toUtf8().constData());
    }
  } // namespace

  std::optional<std::vector<Glimra::BezierNode>> bezierNodesFromControlPoints(const std::vector<Vector2f>& p,
                                                                              float lineWidth, bool smooth)
  {
    const size_t n = p.size();
    if (n % 3 != 1)
      return std::nullopt;
    const float h = lineWidth * 0.5f;
    std::vector<Glimra::BezierNode> nodes;
    if (n == 1)
    {
      nodes.emplace_back(withZ(p[0], h), withZ(p[0], h), withZ(p[0], h));
      return nodes;
    }
    const size_t k = n / 3;
    nodes.reserve(k + 1);
    nodes.emplace_back(withZ(p[0], h), withZ(p[0], h), withZ(p[1], h));
    for (size_t j = 1; j < k; ++j)
    {
      const size_t c = 3 * j;
      Vector2f in = p[c - 1];
      Vector2f out = p[c + 1];
      if (smooth)
      {
        const Vector2f back = p[c] - p[c - 1];
        const Vector2f ahead = p[c + 1] - p[c];
        const float l = lengthOf(back);
        const float u = lengthOf(ahead);
        const float d = (back / l).dot(ahead / u);
        // A zero handle makes d NaN: the comparison is false and the node
        // keeps its handles.
        if (d < StraightDot)
        {
          Vector2f v = p[c + 3] - p[c - 3];
          const float length = lengthOf(v);
          if (length != 0.0f)
            v = v / length;
          in = p[c] - v * l;
          out = p[c] + v * u;
        }
      }
      nodes.emplace_back(withZ(in, h), withZ(p[c], h), withZ(out, h));
    }
    nodes.emplace_back(withZ(p[n - 2], h), withZ(p[n - 1], h), withZ(p[n - 1], h));
    return nodes;
  }

  VaryingWidthAnnotationJSONMigration::VaryingWidthAnnotationJSONMigration() : Tandel::JSONMigration(9) {}

  VaryingWidthAnnotationJSONMigration::~VaryingWidthAnnotationJSONMigration() = default;

  bool VaryingWidthAnnotationJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    QJsonArray nodes = document.value(QStringLiteral("nodes")).toArray();
    bool changed = false;
    for (qsizetype i = 0; i < nodes.size(); ++i)
    {
      QJsonObject node = nodes.at(i).toObject();
      QJsonArray attributes = node.value(QStringLiteral("attributes")).toArray();
      bool hasPoints = false;
      std::optional<float> lineWidth;
      for (qsizetype a = 0; a < attributes.size(); ++a)
      {
        const QJsonObject attribute = attributes.at(a).toObject();
        if (attribute.value(QStringLiteral("name")).toString() != PointsName)
          continue;
        if (!lineWidth)
          lineWidth = lineWidthOf(attributes);
        attributes.replace(a, convertedPoints(attribute, *lineWidth));
        hasPoints = true;
      }
      if (!hasPoints)
        continue;
      node.insert(QStringLiteral("attributes"), attributes);
      nodes.replace(i, node);
      changed = true;
    }
    if (changed)
      document.insert(QStringLiteral("nodes"), nodes);
    return true;
  }

  VaryingWidthAnnotationPSQLMigration::VaryingWidthAnnotationPSQLMigration(const QString& moduleName, int version)
    : Tandel::DBMigration(moduleName, version)
  {
  }

  VaryingWidthAnnotationPSQLMigration::~VaryingWidthAnnotationPSQLMigration() = default;

  std::vector<Vector2f> VaryingWidthAnnotationPSQLMigration::parsePoints(const QString& text)
  {
    // A number as the database writes a real: digits with an optional
    // fraction and an optional exponent, or one of its special values.
    static const QString number =
      QStringLiteral("([-+]?(?:(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?|NaN|Infinity|inf))");
    static const QRegularExpression pattern(number + QStringLiteral(",") + number);
    std::vector<Vector2f> points;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext())
    {
      const QRegularExpressionMatch match = matches.next();
      points.emplace_back(match.captured(1).toFloat(), match.captured(2).toFloat());
    }
    return points;
  }

  QString VaryingWidthAnnotationPSQLMigration::arrayLiteral(const std::vector<Glimra::BezierNode>& nodes)
  {
    QString text = QStringLiteral("{");
    for (size_t i = 0; i < nodes.size(); ++i)
    {
      if (i > 0)
        text += QLatin1Char(',');
      text += QLatin1String("\"(");
      const std::array<float, 9> components = nodes[i].components();
      for (size_t c = 0; c < components.size(); ++c)
      {
        if (c > 0)
          text += QLatin1Char(',');
        appendFloat(text, components[c]);
      }
      text += QLatin1String(")\"");
    }
    text += QLatin1Char('}');
    return text;
  }

  bool VaryingWidthAnnotationPSQLMigration::migrate(Tandel::SqlConnection& connection)
  {
    // No transaction of its own: the engine's step transaction holds the
    // type, the column change, every row and the new module version, so
    // they become durable together or not at all.
    const QByteArray module = moduleName().toUtf8();
    const QStringList prepare = {
      QStringLiteral("CREATE TYPE bezier_node AS (ctrl_inx real, ctrl_iny real, ctrl_inz real, pointx real, "
                     "pointy real, pointz real, ctrl_outx real, ctrl_outy real, ctrl_outz real);"),
      QStringLiteral("ALTER TABLE tessary_annotations RENAME COLUMN points TO points_old;"),
      QStringLiteral("ALTER TABLE tessary_annotations ADD COLUMN points bezier_node[];"),
    };
    if (!applyCommands(connection, prepare, module))
      return false;

    // Read first, then write: the updates run on the same connection.
    std::vector<StoredStroke> strokes;
    {
      QSqlQuery select(connection.db());
      if (!select.exec(QStringLiteral("SELECT id, line_width, points_old::text FROM tessary_annotations")))
      {
        logQueryFailure("Failed", select);
        return false;
      }
      while (select.next())
        strokes.push_back({select.value(0).toString(), select.value(1).toFloat(), select.value(2).toString()});
    }

    QSqlQuery update(connection.db());
    if (!update.prepare(QStringLiteral("UPDATE tessary_annotations SET points = :points WHERE id = :id")))
    {
      logQueryFailure("Failed", update);
      return false;
    }
    for (const StoredStroke& stroke : strokes)
    {
      const auto nodes = bezierNodesFromControlPoints(parsePoints(stroke.points), stroke.lineWidth, true);
      QSqlQuery* query = &update;
      if (nodes && !nodes->empty())
      {
        update.bindValue(QStringLiteral(":points"), arrayLiteral(*nodes));
        update.bindValue(QStringLiteral(":id"), stroke.id);
      }
      else
      {
        Torvik::Trace::info("Deleting invalid/empty annotation stroke %s", stroke.id.toUtf8().constData());
        query = &connection.preparedQueries().deleteFromNodes();
        query->bindValue(QStringLiteral(":id"), stroke.id);
      }
      if (!query->exec())
      {
        logQueryFailure("Cannot execute SQL query", *query);
        return false;
      }
    }
    return applyCommands(connection, {QStringLiteral("ALTER TABLE tessary_annotations DROP COLUMN points_old;")},
                         module);
  }
} // namespace Fabrel
