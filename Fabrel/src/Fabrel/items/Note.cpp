// Fabrel/items/Note.cpp - notes and their automatic text colour.
#include <Fabrel/items/Note.hpp>

#include <Fabrel/items/CopyRules.hpp>
#include <Fabrel/items/VersionGates.hpp>

#include <Tandel/base/DerivedColors.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <cmath>
#include <limits>

namespace Fabrel
{
  // Holds the note's attributes. The first three are given the note as host at construction; the
  // two text colour attributes start with a null host, yet can be read and written from the start,
  // which updateTextColor and copyValues rely on.
  struct Note::D
  {
    explicit D(Note* self)
      : text(self, "text", QString()),
        backgroundColor(self, "background-color", Torvik::ColorPMA(Torvik::Color("red"))),
        title(self, "title", QString()),
        textColor(nullptr, "text-color", Torvik::ColorPMA(Torvik::Color("black"))),
        autoTextColor(nullptr, "auto-text-color", true)
    {
    }

    Attrix::AttributeT<QString> text;
    Attrix::AttributeT<Torvik::ColorPMA> backgroundColor;
    Attrix::AttributeT<QString> title;
    // Created without a host: they join the node in initialize.
    Attrix::AttributeT<Torvik::ColorPMA> textColor;
    Attrix::AttributeT<bool> autoTextColor;
  };

  Note::Note() : CanvasItem(0), m_d(std::make_unique<D>(this))
  {
    // Puts the default colour on the user layer as well. copyUserValue skips values that are not
    // there, so without this line the background of an untouched note would not be copied.
    m_d->backgroundColor.setValue(m_d->backgroundColor.defaultValue(), Attrix::Attribute::USER);
    // Width and height of 300 go on the default layer, so they do not count as values the user has
    // set.
    size().component(0)->set(300.0f, Attrix::Attribute::DEFAULT);
    size().component(1)->set(300.0f, Attrix::Attribute::DEFAULT);
    // Installed last, so a new note keeps the default text colour until the
    // background or the switch changes.
    m_d->backgroundColor.addListener([this] { updateTextColor(); }, Attrix::Attribute::CHANGE_ROLE);
    // Switching to true computes the colour at once from the current background; switching to
    // false returns early in updateTextColor and leaves the last colour in place.
    m_d->autoTextColor.addListener([this] { updateTextColor(); }, Attrix::Attribute::CHANGE_ROLE);
  }

  Note::~Note() = default;

  Attrix::AttributeT<QString>& Note::text() { return m_d->text; }
  Attrix::AttributeT<Torvik::ColorPMA>& Note::backgroundColor() { return m_d->backgroundColor; }
  Attrix::AttributeT<QString>& Note::title() { return m_d->title; }
  Attrix::AttributeT<Torvik::ColorPMA>& Note::textColor() { return m_d->textColor; }
  Attrix::AttributeT<bool>& Note::autoTextColor() { return m_d->autoTextColor; }

  void Note::initialize(Tandel::DocumentConnection& connection)
  {
    // Without a version the note stays usable, but its two text colour attributes do not join the
    // node.
    const std::optional<Torvik::VersionString> version = VersionGates::serverVersion(connection);
    if (!version)
    {
      Torvik::Trace::error("Note::initialize # No connection to determine version");
      return;
    }
    attachForServerVersion(*version);
  }

  void Note::attachForServerVersion(const Torvik::VersionString& version)
  {
    if (!VersionGates::passes(version, VersionGates::noteTextColor))
      return;
    // The host test lets this run more than once: an attribute that has already joined this note
    // is not added again.
    if (m_d->textColor.host() != this)
      addAttribute(&m_d->textColor);
    if (m_d->autoTextColor.host() != this)
      addAttribute(&m_d->autoTextColor);
  }

  bool Note::copyValues(const CanvasElement& source)
  {
    const auto* other = dynamic_cast<const Note*>(&source);
    if (!other)
      return false;
    // The note's own values are copied whatever the base class reports; its result is only passed
    // on.
    const bool result = CanvasItem::copyValues(source);
    const D& from = *other->m_d;
    using CopyRules::copyUserValue;
    copyUserValue(m_d->text, from.text);
    // The background goes before the text colour because its change listener may write an
    // automatic colour, which the source's own text colour should then replace. The switch comes
    // last: copied as false it makes updateTextColor return early, so a hand-picked colour stays.
    copyUserValue(m_d->backgroundColor, from.backgroundColor);
    copyUserValue(m_d->title, from.title);
    copyUserValue(m_d->textColor, from.textColor);
    copyUserValue(m_d->autoTextColor, from.autoTextColor);
    return result;
  }

  QString Note::uiTitleDefault() const { return QStringLiteral("Note"); }

  double Note::backgroundLightness(const Torvik::ColorPMA& background)
  {
    double red = background.red();
    double green = background.green();
    double blue = background.blue();
    const float alpha = background.alpha();
    // Undoes the applied alpha so that a translucent colour is judged by its real hue: stored red
    // 0.5 with alpha 0.5 becomes 1.0. Near zero alpha there is nothing to divide by and the
    // channels are used as stored, so an all-zero background counts as black and gets white text.
    if (std::fabs(alpha) > std::numeric_limits<float>::epsilon())
    {
      red /= alpha;
      green /= alpha;
      blue /= alpha;
    }
    return Tandel::rgbToHsluv(red, green, blue).c;
  }

  Torvik::ColorPMA Note::automaticTextColor(const Torvik::ColorPMA& background)
  {
    // The limit itself belongs to white: 60.0 gives white and anything above it black. Pure red
    // has a lightness of about 53 and gets white text, pure yellow at about 97 gets black.
    const char* name = backgroundLightness(background) > 60.0 ? "black" : "white";
    return Torvik::ColorPMA(Torvik::Color(name));
  }

  void Note::updateTextColor()
  {
    if (!m_d->autoTextColor.value())
      return;
    // Replaces whatever text colour was set before, so a colour picked by hand lasts only while
    // the switch is off. No listener here watches textColor, so this write does not start another
    // round.
    m_d->textColor.setValue(automaticTextColor(m_d->backgroundColor.value()), Attrix::Attribute::USER);
  }
} // namespace Fabrel
