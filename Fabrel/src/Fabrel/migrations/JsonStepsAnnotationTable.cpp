// Fabrel/migrations/JsonStepsAnnotationTable.cpp - the annotation-container, table-share
// and packed-vector steps of the canvas JSON list.
#include <Fabrel/migrations/JsonStepsAnnotationTable.hpp>

#include <Fabrel/migrations/JsonStepSupport.hpp>

#include <Tandel/documents/ServerAttribute.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include <cstdint>
#include <cstring>

namespace Fabrel
{
  namespace
  {
    using namespace JsonStep;

    const QString AnnotationType = QStringLiteral("tessary_annotation");
    const QString ContainerType = QStringLiteral("tessary_annotation_container");

    QString typeOf(const QJsonObject& node) { return node.value(QStringLiteral("type")).toString(); }

    bool isObsoleteStrokeAttribute(const QString& name)
    {
      return name == QLatin1String("finished") || name == QLatin1String("line-depth") ||
             name == QLatin1String("line-points-minimum-distance");
    }

    struct Grid
    {
      int32_t columns = 1;
      int32_t rows = 1;
    };

    bool isWithinVectorLimit(int32_t count)
    {
      return count <= 0 || uint32_t(count) <= Tandel::ServerAttribute::maxVectorElements();
    }

    /// The first "grid-size" of exactly 8 bytes within the vector limit;
    /// 1 by 1 without one.
    Grid gridOf(const QJsonObject& node)
    {
      for (const QJsonValue& value : node.value(QStringLiteral("attributes")).toArray())
      {
        const QJsonObject attribute = value.toObject();
        if (nameOf(attribute) != QLatin1String("grid-size"))
          continue;
        const QByteArray bytes = valueBytes(attribute);
        if (bytes.size() != 8)
          continue;
        Grid grid;
        std::memcpy(&grid.columns, bytes.constData(), 4);
        std::memcpy(&grid.rows, bytes.constData() + 4, 4);
        if (isWithinVectorLimit(grid.columns) && isWithinVectorLimit(grid.rows))
          return grid;
        Torvik::Trace::warning("TableCellSizeMigration # Grid size %d x %d of node %s exceeds the limit of %u "
                               "elements; passed over",
                               int(grid.columns), int(grid.rows),
                               node.value(QStringLiteral("id")).toString().toUtf8().constData(),
                               unsigned(Tandel::ServerAttribute::maxVectorElements()));
      }
      return Grid();
    }

    /// `count` copies of the encoding of 1/count; none for a count of 0 or less.
    QJsonObject equalShares(const QString& name, int32_t count)
    {
      QJsonArray values;
      if (count > 0)
      {
        const QString share = encoded(1.0f / float(count));
        for (int32_t i = 0; i < count; ++i)
          values.append(share);
      }
      QJsonObject attribute;
      attribute.insert(QStringLiteral("name"), name);
      attribute.insert(QStringLiteral("values"), values);
      return attribute;
    }
  } // namespace

  AnnotationJSONMigration::AnnotationJSONMigration() : Tandel::JSONMigration(6) {}
  AnnotationJSONMigration::~AnnotationJSONMigration() = default;

  bool AnnotationJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    QJsonArray nodes = document.value(QStringLiteral("nodes")).toArray();
    QHash<QString, QString> containerParents;
    for (const QJsonValue& value : nodes)
    {
      const QJsonObject node = value.toObject();
      if (typeOf(node) == ContainerType)
        containerParents.insert(node.value(QStringLiteral("id")).toString(),
                                node.value(QStringLiteral("parentId")).toString());
    }
    // A removal keeps the index where it is, so the node that moved into
    // its place is looked at too.
    qsizetype i = 0;
    while (i < nodes.size())
    {
      QJsonObject node = nodes.at(i).toObject();
      const QString type = typeOf(node);
      if (type == ContainerType)
      {
        nodes.removeAt(i);
        continue;
      }
      if (type == AnnotationType)
      {
        QJsonArray kept;
        for (const QJsonValue& attribute : node.value(QStringLiteral("attributes")).toArray())
        {
          if (!isObsoleteStrokeAttribute(nameOf(attribute.toObject())))
            kept.append(attribute);
        }
        node.insert(QStringLiteral("attributes"), kept);
        const QString parent = node.value(QStringLiteral("parentId")).toString();
        const auto container = containerParents.constFind(parent);
        if (container != containerParents.constEnd())
          node.insert(QStringLiteral("parentId"), container.value());
        nodes.replace(i, node);
      }
      ++i;
    }
    document.insert(QStringLiteral("nodes"), nodes);
    return true;
  }

  TableCellSizeMigration::TableCellSizeMigration() : Tandel::JSONMigration(7) {}
  TableCellSizeMigration::~TableCellSizeMigration() = default;

  bool TableCellSizeMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    QJsonArray result;
    for (const QJsonValue& value : document.value(QStringLiteral("nodes")).toArray())
    {
      QJsonObject node = value.toObject();
      if (typeOf(node) == QLatin1String("tessary_table"))
      {
        const Grid grid = gridOf(node);
        QJsonArray attributes = node.value(QStringLiteral("attributes")).toArray();
        attributes.append(equalShares(QStringLiteral("column-widths"), grid.columns));
        attributes.append(equalShares(QStringLiteral("row-heights"), grid.rows));
        node.insert(QStringLiteral("attributes"), attributes);
      }
      result.append(node);
    }
    document.insert(QStringLiteral("nodes"), result);
    return true;
  }

  VectorContainerJSONMigration::VectorContainerJSONMigration() : Tandel::JSONMigration(8) {}
  VectorContainerJSONMigration::~VectorContainerJSONMigration() = default;

  bool VectorContainerJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    QJsonArray nodes = document.value(QStringLiteral("nodes")).toArray();
    bool changed = false;
    for (qsizetype i = 0; i < nodes.size(); ++i)
    {
      QJsonObject node = nodes.at(i).toObject();
      QJsonArray attributes = node.value(QStringLiteral("attributes")).toArray();
      bool nodeChanged = false;
      for (qsizetype a = 0; a < attributes.size(); ++a)
      {
        QJsonObject attribute = attributes.at(a).toObject();
        const QJsonValue values = attribute.value(QStringLiteral("values"));
        if (!values.isArray())
          continue;
        const QJsonArray elements = values.toArray();
        QByteArray joined;
        for (const QJsonValue& element : elements)
          joined += QByteArray::fromBase64(element.toString().toLatin1());
        attribute.insert(QStringLiteral("size"), int(elements.size()));
        attribute.insert(QStringLiteral("values"), QString::fromLatin1(joined.toBase64()));
        attributes.replace(a, attribute);
        nodeChanged = true;
      }
      if (!nodeChanged)
        continue;
      node.insert(QStringLiteral("attributes"), attributes);
      nodes.replace(i, node);
      changed = true;
    }
    if (changed)
      document.insert(QStringLiteral("nodes"), nodes);
    return true;
  }
} // namespace Fabrel
