// Callory/canvas/WidgetBackground.cpp - the canvas background and the colour presets.
//
// Every change is read and checked whole first (a refused member changes
// nothing), then recorded in one engine transaction and answered from its
// commit: the caller learns of a refusal, and the JSON answered is the state
// the engine accepted.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/UploadFiles.hpp>

#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <optional>
#include <stdexcept>
#include <vector>

namespace Callory
{
  namespace WidgetBackgroundDetail
  {
    using Map = QMap<QString, QVariant>;
    using Background = Fabrel::CanvasBackground;

    // Turns a stored colour into the text form colorValue takes as its default, the same kind of
    // argument as the "#000000FF" a new annotation passes.
    QByteArray colorDefault(const Torvik::ColorPMA& color) { return colorText(color).toLatin1(); }

    // Maps the JSON name to the stored type by exact, case-sensitive comparison. "haze" becomes
    // Effect01, which is why the haze members of a request go to the effect01 attributes.
    std::optional<Background::Type> backgroundType(const QString& name)
    {
      if (name == QLatin1String("solid_color"))
        return Background::Type::Solid;
      if (name == QLatin1String("image"))
        return Background::Type::Image;
      if (name == QLatin1String("haze"))
        return Background::Type::Effect01;
      return std::nullopt;
    }

    // The match is exact here too, so "Fill" yields nothing. The empty result leaves the refusal
    // to readFit, which can quote the name it was given.
    std::optional<Background::FitType> fitType(const QString& name)
    {
      if (name == QLatin1String("fill"))
        return Background::FitType::Fill;
      if (name == QLatin1String("fit"))
        return Background::FitType::Fit;
      if (name == QLatin1String("stretch"))
        return Background::FitType::Stretch;
      if (name == QLatin1String("tile"))
        return Background::FitType::Tile;
      return std::nullopt;
    }

    /// The "fit" text under `key` of `map`, when present; a refusal for a
    /// name that is no fit type.
    std::optional<Background::FitType> readFit(const Map& map)
    {
      const QString key = QStringLiteral("fit");
      if (!map.contains(key))
        return std::nullopt;
      // A value with no text form, such as a JSON null, becomes an empty string here. That matches
      // no fit name, so a present but null "fit" is refused, while a missing one is simply no
      // change.
      const QString name = map.value(key).toString();
      std::optional<Background::FitType> fit = fitType(name);
      if (!fit)
        throw RestapiError(QStringLiteral("Unsupported image fit type: %1").arg(name), ERR_CODE_BAD_REQUEST);
      return fit;
    }

    // Keeps "not in the request" apart from "given": without the key the result is empty and the
    // attribute stays unrecorded. With the key, colorValue does the reading and gets the current
    // colour as its default.
    std::optional<Torvik::ColorPMA> readColor(const Map& map, const QString& key, const Torvik::ColorPMA& current)
    {
      if (!map.contains(key))
        return std::nullopt;
      return colorValue(map, key, colorDefault(current));
    }

    // Follows the same presence rule as readColor, with the current number as the default.
    std::optional<float> readFloat(const Map& map, const QString& key, float current)
    {
      if (!map.contains(key))
        return std::nullopt;
      return floatValue(map, key, current);
    }

    /// The nested object under `key`; empty when absent or not an object.
    Map nested(const Map& map, const QString& key) { return map.value(key).toMap(); }

    /// Everything a background PATCH sets, read and checked before anything
    /// is recorded.
    struct BackgroundChange
    {
      // In every member an empty optional means the request did not set it, and record() then
      // leaves the attribute as it is.
      std::optional<Background::Type> type;
      std::optional<Torvik::ColorPMA> color;
      std::optional<bool> gridVisible;
      std::optional<Torvik::ColorPMA> gridColor;
      // The four haze members end up in the effect01 attributes of the background.
      std::optional<Torvik::ColorPMA> hazeColor1;
      std::optional<Torvik::ColorPMA> hazeColor2;
      std::optional<float> hazeSpeed;
      std::optional<float> hazeScale;
      // Stored as backgroundImageSize. A PATCH reads it from the nested "image" object, an upload
      // from the top level of its parameters.
      std::optional<Background::FitType> fit;
    };

    /// Throws RestapiError (status 4) for a type or fit name it does not know,
    /// or a haze number beyond single precision.
    BackgroundChange readBackgroundChange(Background& background, const Map& parameters)
    {
      // The haze's speed and scale are single precision: a number beyond
      // that range would be stored as an infinity.
      if (const std::optional<QString> fault = singlePrecisionFault(parameters, {QStringLiteral("haze")}))
        throw RestapiError(*fault, ERR_CODE_BAD_REQUEST);
      // From here on the background is only read, for its current values; the request's values
      // collect in `change`. A throw further down therefore leaves the canvas as it was.
      BackgroundChange change;
      const QString typeKey = QStringLiteral("type");
      if (parameters.contains(typeKey))
      {
        const QString name = parameters.value(typeKey).toString();
        // For example "haze" gives Effect01 and goes on, whereas "Haze" gives an empty optional
        // and ends in the refusal below. Without that check an unknown name would look like a
        // request that has no type.
        change.type = backgroundType(name);
        if (!change.type)
          throw RestapiError(QStringLiteral("Unsupported type: %1").arg(name), ERR_CODE_BAD_REQUEST);
      }
      change.color = readColor(parameters, QStringLiteral("background_color"), background.backgroundColor().value());
      // A "grid" that is no object, say the number 5, comes back as an empty map. It then sets
      // nothing and is not refused; "haze" and "image" behave the same way.
      const Map grid = nested(parameters, QStringLiteral("grid"));
      change.gridColor = readColor(grid, QStringLiteral("color"), background.gridColor().value());
      const QString visibleKey = QStringLiteral("visible");
      // The presence check is what keeps an absent "visible" from being recorded as a change to
      // its own current value.
      if (grid.contains(visibleKey))
        change.gridVisible = boolValue(grid, visibleKey, background.gridVisible().value());
      const Map haze = nested(parameters, QStringLiteral("haze"));
      change.hazeColor1 = readColor(haze, QStringLiteral("color1"), background.effect01Color1().value());
      change.hazeColor2 = readColor(haze, QStringLiteral("color2"), background.effect01Color2().value());
      change.hazeSpeed = readFloat(haze, QStringLiteral("speed"), background.effect01Speed().value());
      change.hazeScale = readFloat(haze, QStringLiteral("scale"), background.effect01Scale().value());
      change.fit = readFit(nested(parameters, QStringLiteral("image")));
      return change;
    }

    // T is deduced from the attribute and from the optional, and both must agree: an
    // optional<float> offered to an AttributeT<bool> does not compile. A new member of
    // BackgroundChange therefore needs the exact value type of its attribute.
    template <typename T>
    void record(Tandel::NodeTransaction& transaction, const Attrix::AttributeT<T>& attribute,
                const std::optional<T>& value)
    {
      // The test asks whether there is a value, not what it is. A body of {"grid": {"visible":
      // false}} gives an optional holding false, which is recorded, and it is the one attribute
      // that request changes.
      if (value)
        transaction.setAttributeValue(attribute, *value);
    }

    // Pairs each member of the change with its attribute. A member added to BackgroundChange has
    // no effect until it gets a line here. Nothing is committed; that stays with the caller, who
    // owns the transaction.
    void recordBackgroundChange(Tandel::NodeTransaction& transaction, Background& background,
                                const BackgroundChange& change)
    {
      record(transaction, background.backgroundType(), change.type);
      record(transaction, background.backgroundColor(), change.color);
      record(transaction, background.gridVisible(), change.gridVisible);
      record(transaction, background.gridColor(), change.gridColor);
      record(transaction, background.effect01Color1(), change.hazeColor1);
      record(transaction, background.effect01Color2(), change.hazeColor2);
      record(transaction, background.effect01Speed(), change.hazeSpeed);
      record(transaction, background.effect01Scale(), change.hazeScale);
      record(transaction, background.backgroundImageSize(), change.fit);
    }

    /// A colour preset list of the canvas, as a member of it.
    using PresetMember = Attrix::AttributeVectorContainer<Torvik::ColorPMA> Fabrel::SharedCanvas::*;

    /// The presets table: the JSON key and the canvas attribute.
    struct PresetList
    {
      const char* key;
      // A pointer to member, so the table needs no canvas; it is applied to the current one with
      // canvas->*list.
      PresetMember list;
    };
    // Both colorPresets and setColorPresets walk this table, so a new row is read and written by
    // them at once. resetColorPresetsToServerDefaults names its lists itself and has to be
    // extended separately. The order decides which of several bad lists a refusal names.
    constexpr PresetList presetLists[] = {
      {"annotation", &Fabrel::SharedCanvas::annotationColorPresets},
      {"note_background", &Fabrel::SharedCanvas::noteBackgroundColorPresets},
      {"note_text", &Fabrel::SharedCanvas::noteTextColorPresets},
      {"connector", &Fabrel::SharedCanvas::connectorColorPresets},
    };

    /// The colours of a preset value: a text or an array of texts; empty
    /// for anything else. A text that is no colour gives transparent black.
    std::optional<std::vector<Torvik::ColorPMA>> presetColors(const QVariant& value)
    {
      // A single text counts as a list of one. An empty array gives an empty vector, which is not
      // the same as no result: the caller takes it as a valid value and empties the list.
      QStringList texts;
      if (value.userType() == QMetaType::QString)
        texts << value.toString();
      else if (value.userType() == QMetaType::QVariantList)
        for (const QVariant& entry : value.toList())
        {
          // One entry of another type refuses the whole list: ["#000000FF", 5] yields nothing, not
          // one colour. Numbers are not converted to text.
          if (entry.userType() != QMetaType::QString)
            return std::nullopt;
          texts << entry.toString();
        }
      else
        return std::nullopt;
      std::vector<Torvik::ColorPMA> colors;
      colors.reserve(size_t(texts.size()));
      for (const QString& text : texts)
      {
        // A text that cannot be parsed is logged and still adds an entry, so the result has as
        // many colours as there were texts and later presets keep their positions.
        Torvik::Color color(0.0f, 0.0f, 0.0f, 0.0f);
        if (!color.set(text.toLatin1()))
          Torvik::Trace::warning("WidgetTreeModel::setColorPresets # Failed to parse color '%s'",
                                 text.toLatin1().constData());
        colors.push_back(Torvik::ColorPMA(color));
      }
      return colors;
    }
  } // namespace WidgetBackgroundDetail

  // Reads the whole request into a BackgroundChange, then records and commits it. A refusal is
  // answered and returns before a transaction exists; otherwise the answer is left to
  // answerElementFromCommit, which gets the commit's future and the background's name.
  void WidgetTreeModel::setCanvasBackground(int requestId, Fabrel::CanvasBackground& background,
                                            const VariantMap& parameters)
  {
    using namespace WidgetBackgroundDetail;
    BackgroundChange change;
    try
    {
      change = readBackgroundChange(background, parameters);
    }
    catch (const RestapiError& refused)
    {
      m_callory.sendErrorStatus(requestId, refused.code(), QString::fromUtf8(refused.what()));
      return;
    }
    Tandel::NodeTransaction transaction(*m_document);
    recordBackgroundChange(transaction, background, change);
    answerElementFromCommit(requestId, transaction.commit(), background.name(), ERR_CODE_SUCCESS, QString());
  }

  // Makes an uploaded file the background image in two stages: the commit sets type, colour and
  // fit, and its continuation hands the file to setSource. Refusals found before the commit come
  // back as failed futures, so the caller handles them like a failed commit.
  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::uploadBackgroundImage(const VariantMap& parameters)
  {
    using namespace WidgetBackgroundDetail;
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    Fabrel::CanvasBackground* background = canvas ? canvas->background() : nullptr;
    if (!background)
      return Async::makeFuture<Fabrel::CanvasElement*>(
        RestapiError(QStringLiteral("Background attribute not found"), ERR_CODE_INTERNAL_SERVER_ERROR));
    const QString sourceKey = QStringLiteral("source");
    if (!parameters.contains(sourceKey))
      return Async::makeFuture<Fabrel::CanvasElement*>(
        RestapiError(QStringLiteral("Missing source parameter from restapi frontend"), ERR_CODE_INTERNAL_SERVER_ERROR));
    // Only the front end's file of this request may become the image: any
    // other path would make the server adopt a file of the caller's choice.
    const QString source = stringValue(parameters, sourceKey, QString());
    // An empty source passes this check. Type, colour and fit are still committed then, and the
    // continuation skips setSource.
    if (!source.isEmpty() && !isUploadFile(source))
      return Async::makeFuture<Fabrel::CanvasElement*>(
        RestapiError(QStringLiteral("source must be an upload of this request"), ERR_CODE_BAD_REQUEST));
    BackgroundChange change;
    try
    {
      change.color = readColor(parameters, QStringLiteral("background_color"), background->backgroundColor().value());
      // The fit is looked up directly in the parameters here, not in a nested "image" object as in
      // a PATCH.
      change.fit = readFit(parameters);
    }
    catch (const RestapiError& refused)
    {
      return Async::makeFuture<Fabrel::CanvasElement*>(refused);
    }
    // Set whatever the parameters say about a type, since an uploaded image would not show under
    // another one.
    change.type = Background::Type::Image;

    Tandel::NodeTransaction transaction(*m_document);
    recordBackgroundChange(transaction, *background, change);
    // The adoption starts once the engine took the change, so that a
    // refused request adopts nothing; the answer does not wait for it.
    return transaction.commit().thenValue(
      [this, alive = std::weak_ptr<int>(m_alive), source](Async::Unit) -> Fabrel::CanvasElement* {
        // The continuation may run after the model is destroyed, and `this` would dangle then. The
        // check has to come before sharedCanvas(), the first use of the model; the throw turns
        // into a failure of the returned future.
        if (!alive.lock())
          throw std::runtime_error("The canvas model is gone");
        // Looked up afresh instead of capturing the earlier pointers, because the background may
        // have been replaced or removed while the commit was under way.
        Fabrel::SharedCanvas* committedCanvas = sharedCanvas();
        Fabrel::CanvasBackground* committed = committedCanvas ? committedCanvas->background() : nullptr;
        if (!committed)
          throw RestapiError(QStringLiteral("Background attribute not found"), ERR_CODE_INTERNAL_SERVER_ERROR);
        if (!source.isEmpty())
          setSource(committed->backgroundImage(), source);
        return committed;
      });
  }

  // Builds one JSON object with an array of colour texts per row of presetLists. It throws when
  // there is no canvas; the two setters below call it inside a continuation, where that throw
  // becomes a failed future.
  QJsonValue WidgetTreeModel::colorPresets()
  {
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    if (!canvas)
      throw RestapiError(QStringLiteral("Canvas root not found"), ERR_CODE_INTERNAL_SERVER_ERROR);
    QJsonObject presets;
    for (const WidgetBackgroundDetail::PresetList& entry : WidgetBackgroundDetail::presetLists)
    {
      QJsonArray colors;
      for (const Torvik::ColorPMA& color : (canvas->*entry.list).value())
        colors.append(colorText(color));
      presets.insert(QString::fromLatin1(entry.key), colors);
    }
    return presets;
  }

  // Replaces the preset lists named in the map and leaves the others alone. The answer is the full
  // set of presets read after the commit, not just the lists that changed.
  Async::Future<QJsonValue> WidgetTreeModel::setColorPresets(const VariantMap& map)
  {
    using namespace WidgetBackgroundDetail;
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    if (!canvas)
      return Async::makeFuture<QJsonValue>(
        RestapiError(QStringLiteral("Canvas root not found"), ERR_CODE_INTERNAL_SERVER_ERROR));
    // Every list is read first: a refused one changes none.
    std::vector<std::pair<const PresetList*, std::vector<Torvik::ColorPMA>>> lists;
    // The loop goes over the table and not over the map, so keys the table does not know are
    // ignored without a refusal.
    for (const PresetList& entry : presetLists)
    {
      const QString key = QString::fromLatin1(entry.key);
      if (!map.contains(key))
        continue;
      std::optional<std::vector<Torvik::ColorPMA>> colors = presetColors(map.value(key));
      if (!colors)
        return Async::makeFuture<QJsonValue>(
          RestapiError(QStringLiteral("%1 must be array of colors").arg(key), ERR_CODE_BAD_REQUEST));
      // Keeping the address of the row is fine, as presetLists has static storage and outlives the
      // vector.
      lists.emplace_back(&entry, std::move(*colors));
    }
    // All lists share one transaction. If the map named none of them it is committed without
    // changes, and the answer shows the present presets.
    Tandel::NodeTransaction transaction(*m_document);
    for (const auto& [entry, colors] : lists)
      transaction.setVectorAttributeValue(canvas->*entry->list, colors);
    return transaction.commit().thenValue([this, alive = std::weak_ptr<int>(m_alive)](Async::Unit) {
      if (!alive.lock())
        throw std::runtime_error("The canvas model is gone");
      return colorPresets();
    });
  }

  // Sets three of the four lists in one transaction and answers like setColorPresets, so the reply
  // also contains the untouched "note_text" list.
  Async::Future<QJsonValue> WidgetTreeModel::resetColorPresetsToServerDefaults()
  {
    Fabrel::SharedCanvas* canvas = sharedCanvas();
    if (!canvas)
      return Async::makeFuture<QJsonValue>(
        RestapiError(QStringLiteral("Canvas root not found"), ERR_CODE_INTERNAL_SERVER_ERROR));
    const Fabrel::ColorPresetDefaults defaults = Fabrel::effectiveColorPresetDefaults();
    Tandel::NodeTransaction transaction(*m_document);
    transaction.setVectorAttributeValue(canvas->annotationColorPresets, defaults.annotationPresets);
    transaction.setVectorAttributeValue(canvas->noteBackgroundColorPresets, defaults.noteBackgroundPresets);
    // Connectors are offered the annotation colours; note texts keep theirs.
    transaction.setVectorAttributeValue(canvas->connectorColorPresets, defaults.annotationPresets);
    return transaction.commit().thenValue([this, alive = std::weak_ptr<int>(m_alive)](Async::Unit) {
      if (!alive.lock())
        throw std::runtime_error("The canvas model is gone");
      return colorPresets();
    });
  }
} // namespace Callory
