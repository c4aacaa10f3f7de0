// Fabrel/migrations/JsonStepsItemGeometry.cpp - the note, anchor and table geometry steps
// of the canvas JSON list.
#include <Fabrel/migrations/JsonStepsItemGeometry.hpp>

#include <Fabrel/migrations/JsonStepSupport.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <exception>
#include <functional>

namespace Fabrel
{
  namespace
  {
    using Geomi::Vector2f;
    using namespace JsonStep;

    // The note's frame: 30 on every side.
    constexpr float NotePadding = 30.0f;
    // The table's border: 15 on every side.
    constexpr float TableBorder = 15.0f;
    // The size a note without any stored size gets.
    constexpr float BrokenNoteSize = 360.0f;

    /// Changes one node's attributes in place; true when the node is to be
    /// stored back.
    using NodeRule = std::function<bool(QJsonArray& attributes)>;

    /// The common procedure: every node of `typeName` gets `rule` applied to
    /// a copy of its attributes. A value that cannot be read fails only that
    /// node, which then stays exactly as stored.
    void migrateNodes(QJsonObject& document, const QString& typeName, const char* stepName, const NodeRule& rule)
    {
      QJsonArray nodes = document.value(QStringLiteral("nodes")).toArray();
      bool changed = false;
      for (qsizetype i = 0; i < nodes.size(); ++i)
      {
        QJsonObject node = nodes.at(i).toObject();
        if (node.value(QStringLiteral("type")).toString() != typeName)
          continue;
        try
        {
          QJsonArray attributes = node.value(QStringLiteral("attributes")).toArray();
          if (!rule(attributes))
            continue;
          node.insert(QStringLiteral("attributes"), attributes);
          nodes.replace(i, node);
          changed = true;
        }
        catch (const std::exception& error)
        {
          Torvik::Trace::warning("%s # Failed to migrate node %s: %s", stepName,
                                 node.value(QStringLiteral("id")).toString().toUtf8().constData(), error.what());
        }
      }
      if (changed)
        document.insert(QStringLiteral("nodes"), nodes);
    }

    /// Replaces the value of the attribute at `index` by f(old value).
    template <typename F>
    void changeVector(QJsonArray& attributes, qsizetype index, F&& f)
    {
      QJsonObject attribute = attributes.at(index).toObject();
      writeValue(attribute, f(readValue<Vector2f>(attribute)));
      attributes.replace(index, attribute);
    }

    const QString Location = QStringLiteral("location");
    const QString Size = QStringLiteral("size");
    const QString Scale = QStringLiteral("scale");
  } // namespace

  NotePaddingJSONMigration::NotePaddingJSONMigration(int version) : Tandel::JSONMigration(version) {}
  NotePaddingJSONMigration::~NotePaddingJSONMigration() = default;

  bool NotePaddingJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    migrateNodes(document, QStringLiteral("tessary_note"), "NotePaddingJSONMigration", [](QJsonArray& attributes) {
      for (qsizetype a = 0; a < attributes.size(); ++a)
      {
        const QString name = nameOf(attributes.at(a).toObject());
        if (name == Location)
          changeVector(attributes, a, [](Vector2f v) { return Vector2f(v.x - NotePadding, v.y - NotePadding); });
        else if (name == Size)
          changeVector(attributes, a,
                       [](Vector2f v) { return Vector2f(v.x + 2 * NotePadding, v.y + 2 * NotePadding); });
      }
      return true;
    });
    return true;
  }

  AnchorOriginJSONMigration::AnchorOriginJSONMigration(int version) : Tandel::JSONMigration(version) {}
  AnchorOriginJSONMigration::~AnchorOriginJSONMigration() = default;

  bool AnchorOriginJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    migrateNodes(document, QStringLiteral("tessary_anchor"), "AnchorOriginJSONMigration", [](QJsonArray& attributes) {
      float scale = 1.0f;
      // Not the item's default size: a stored anchor without a size moves
      // by half a unit, as the clients that wrote it placed it.
      Vector2f size(-1.0f, -1.0f);
      for (const QJsonValue& value : attributes)
      {
        const QJsonObject attribute = value.toObject();
        const QString name = nameOf(attribute);
        if (name == Scale)
          scale = readValue<float>(attribute);
        else if (name == Size)
          size = readValue<Vector2f>(attribute);
      }
      for (qsizetype a = 0; a < attributes.size(); ++a)
      {
        if (nameOf(attributes.at(a).toObject()) != Location)
          continue;
        changeVector(attributes, a, [&](Vector2f v) {
          const float dx = scale * size.x * 0.5f;
          const float dy = scale * size.y * 0.5f;
          return Vector2f(v.x - dx, v.y - dy);
        });
        return true;
      }
      return false;
    });
    return true;
  }

  TableBorderJSONMigration::TableBorderJSONMigration(int version) : Tandel::JSONMigration(version) {}
  TableBorderJSONMigration::~TableBorderJSONMigration() = default;

  bool TableBorderJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    migrateNodes(document, QStringLiteral("tessary_table"), "TableBorderJSONMigration", [](QJsonArray& attributes) {
      float scale = 1.0f;
      for (const QJsonValue& value : attributes)
      {
        const QJsonObject attribute = value.toObject();
        if (nameOf(attribute) != Scale)
          continue;
        scale = readValue<float>(attribute);
        break;
      }
      for (qsizetype a = 0; a < attributes.size(); ++a)
      {
        const QString name = nameOf(attributes.at(a).toObject());
        if (name == Location)
          changeVector(attributes, a,
                       [&](Vector2f v) { return Vector2f(v.x + TableBorder * scale, v.y + TableBorder * scale); });
        else if (name == Size)
          changeVector(attributes, a,
                       [](Vector2f v) { return Vector2f(v.x - 2 * TableBorder, v.y - 2 * TableBorder); });
      }
      return true;
    });
    return true;
  }

  BrokenNoteSizeJSONMigration::BrokenNoteSizeJSONMigration(int version) : Tandel::JSONMigration(version) {}
  BrokenNoteSizeJSONMigration::~BrokenNoteSizeJSONMigration() = default;

  bool BrokenNoteSizeJSONMigration::migrate(QJsonObject&, QJsonObject& document)
  {
    migrateNodes(document, QStringLiteral("tessary_note"), "BrokenNoteSizeJSONMigration", [](QJsonArray& attributes) {
      for (const QJsonValue& value : attributes)
      {
        if (nameOf(value.toObject()) == Size)
          return false;
      }
      QJsonObject size;
      size.insert(QStringLiteral("name"), Size);
      size.insert(QStringLiteral("value"), encoded(Vector2f(BrokenNoteSize, BrokenNoteSize)));
      attributes.append(size);
      return true;
    });
    return true;
  }
} // namespace Fabrel
