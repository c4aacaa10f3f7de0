// Fabrel/items/Presentation.cpp - presentations, their names and the order of
// their slides.
#include <Fabrel/items/Presentation.hpp>

#include <Fabrel/items/CanvasItem.hpp>
#include <Fabrel/items/CopyRules.hpp>
#include <Fabrel/items/Enumerations.hpp>
#include <Fabrel/items/PresentationSlide.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Fabrel
{
  namespace
  {
    // Both values must match the flags column of the rows for these classes in the element type
    // table.
    constexpr uint32_t PresentationFlags = 1;
    constexpr uint32_t SlideFlags = 0;
    // Neighbouring slides closer than this are pulled apart.
    constexpr float SmallestStep = 0.1f;
  } // namespace

  PresentationSlide::PresentationSlide()
    : CanvasElement(SlideFlags),
      contentId(this, "content-id", QString()),
      transitionType(this, "transition-type", TransitionType::PanAndZoom, &EnumTables::slideTransitionType()),
      videoAutoplay(this, "video-autoplay", false),
      focus(this, "focus", true),
      allowTouch(this, "allow-touch", true),
      temporaryAnnotation(this, "temporary-annotation", false),
      order(this, "order", 0.0f)
  {
  }

  PresentationSlide::~PresentationSlide() = default;

  // Null while the slide has no host, or when the host is not a presentation.
  Presentation* PresentationSlide::presentation() const { return dynamic_cast<Presentation*>(host()); }

  // The slide stores the content's name as text and looks it up at each call, so it holds no
  // pointer that could outlive the content.
  CanvasElement* PresentationSlide::content() const { return findByGuid<CanvasElement>(contentId.value().toUtf8()); }

  bool PresentationSlide::isSupported(const CanvasElement& element)
  {
    // The name is required because it is all a slide records of its content; createSlide returns
    // null for an element without one.
    return dynamic_cast<const CanvasItem*>(&element) && !element.name().isEmpty();
  }

  bool PresentationSlide::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const PresentationSlide*>(&element);
    if (!other)
      return false;
    // The content id is copied as it is, so the copy refers to the same content element as the
    // source.
    CopyRules::copyUserValue(contentId, other->contentId);
    CopyRules::copyUserValue(transitionType, other->transitionType);
    CopyRules::copyUserValue(videoAutoplay, other->videoAutoplay);
    CopyRules::copyUserValue(focus, other->focus);
    CopyRules::copyUserValue(allowTouch, other->allowTouch);
    CopyRules::copyUserValue(temporaryAnnotation, other->temporaryAnnotation);
    CopyRules::copyUserValue(order, other->order);
    return true;
  }

  QString PresentationSlide::uiTitleDefault() const { return QStringLiteral("Presentation slide"); }

  Presentation::Presentation()
    : CanvasElement(PresentationFlags), presentationName(this, "presentation-name", QString())
  {
  }

  Presentation::~Presentation() = default;

  void Presentation::setPresentationName(const QString& name)
  {
    // Needed before the container is asked: the search there would find this very presentation,
    // and setting "Talk" again would turn it into "Talk (1)".
    if (presentationName.value() == name)
      return;
    auto* container = dynamic_cast<PresentationContainer*>(host());
    // Only a presentation that already sits in a container gets a unique name; otherwise the name
    // is stored as given.
    presentationName.setValue(container ? container->uniquePresentationName(name) : name, Attrix::Attribute::USER);
  }

  PresentationSlide* Presentation::createSlide(const CanvasElement& content, float order)
  {
    if (content.name().isEmpty())
      return nullptr;
    return createSlide(content.name(), order);
  }

  PresentationSlide* Presentation::createSlide(const QByteArray& contentId, float order)
  {
    auto* slide = new PresentationSlide();
    slide->initName();
    slide->contentId.setValue(QString::fromUtf8(contentId), Attrix::Attribute::USER);
    // An order that is not finite, such as NaN, asks for a place at the end: with slides at 1.0
    // and 2.0 the new one gets 3.0.
    if (!std::isfinite(order))
      order = greatestOrder() + 1.0f;
    slide->order.setValue(order, Attrix::Attribute::USER);
    // The slide is attached with its content id and order already set. It must be attached before
    // normalizeOrder, which sees only children, and that call may change the requested order: if
    // two slides have 1.0, the later child moves to 2.0.
    addAttribute(slide->name(), slide);
    normalizeOrder();
    return slide;
  }

  float Presentation::greatestOrder() const
  {
    // Orders that are not finite are passed over; with no finite order the
    // new slide is the first (1.0).
    bool found = false;
    float greatest = 0.0f;
    for (const auto& [name, child] : attributes())
    {
      const auto* slide = dynamic_cast<const PresentationSlide*>(child);
      if (!slide || !std::isfinite(slide->order.value()))
        continue;
      // The first finite order replaces the starting 0.0 instead of being compared with it, so
      // orders of -3.0 and -1.0 give -1.0.
      greatest = found ? std::max(greatest, slide->order.value()) : slide->order.value();
      found = true;
    }
    return found ? greatest : 0.0f;
  }

  QList<PresentationSlide*> Presentation::slides() const
  {
    // Sorted on (order, child position): the position makes the comparison
    // a strict total order, and a NaN order (only a peer can store one)
    // sorts last instead of breaking the sort.
    struct Entry
    {
      PresentationSlide* slide;
      float order;
      int position;
    };
    std::vector<Entry> entries;
    int position = 0;
    for (const auto& [name, child] : attributes())
      if (auto* slide = dynamic_cast<PresentationSlide*>(child))
        entries.push_back({slide, slide->order.value(), position++});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      const bool aNan = std::isnan(a.order);
      const bool bNan = std::isnan(b.order);
      // Exactly one of the two is NaN here; a comes first when b is the NaN one.
      if (aNan != bNan)
        return bNan;
      if (!aNan && a.order != b.order)
        return a.order < b.order;
      // Reached for equal orders and for two NaN orders; positions are unique, so no two entries
      // tie.
      return a.position < b.position;
    });
    QList<PresentationSlide*> sorted;
    sorted.reserve(int(entries.size()));
    for (const Entry& entry : entries)
      sorted.append(entry.slide);
    return sorted;
  }

  PresentationSlide* Presentation::firstSlide() const
  {
    // Goes through the sorted list because the first child need not have the lowest order.
    const QList<PresentationSlide*> sorted = slides();
    return sorted.isEmpty() ? nullptr : sorted.first();
  }

  bool Presentation::hasSlides() const
  {
    // Any slide will do here, so the search stops at the first one and nothing is sorted.
    for (const auto& [name, child] : attributes())
      if (dynamic_cast<const PresentationSlide*>(child))
        return true;
    return false;
  }

  // Walks the slides in sorted order and moves a slide only when it is too close to the one
  // before. Orders 0.5, 0.55 and 3.0 become 0.5, 1.5 and 3.0: 0.55 is below 0.6 and moves to 0.5 +
  // 1.0, while 3.0 is far enough from 1.5 and is not written.
  void Presentation::normalizeOrder()
  {
    // The sums and comparisons are made in single precision, the type the
    // orders are stored in: there 1.0 + 0.1 equals 1.1, so slides exactly
    // 0.1 apart stay. A slide whose order is not finite (only a peer can
    // store one) counts as out of place.
    bool first = true;
    float before = 0.0f;
    // slides() returns a separate list, so writing orders inside the loop does not disturb the
    // walk.
    for (PresentationSlide* slide : slides())
    {
      float current = slide->order.value();
      if (first || !std::isfinite(before))
      {
        // The first slide has no neighbour to keep away from, so 0.0 or 0.5 stays; only a negative
        // or non-finite order is reset to 1.0.
        if (current < 0.0f || !std::isfinite(current))
        {
          current = 1.0f;
          slide->order.setValue(current, Attrix::Attribute::USER);
        }
      }
      else if (!std::isfinite(current) || current < before + SmallestStep)
      {
        // A NaN order sorts last and so lands one step after the last proper slide.
        current = before + 1.0f;
        slide->order.setValue(current, Attrix::Attribute::USER);
      }
      // Takes the corrected value, so one move can push the following slides on: 1.0, 1.05 and 1.5
      // become 1.0, 2.0 and 3.0.
      before = current;
      first = false;
    }
  }

  bool Presentation::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const Presentation*>(&element);
    if (!other)
      return false;
    // Slides are not copied, and the name is written as it stands, without the container's search
    // for a unique one.
    CopyRules::copyUserValue(presentationName, other->presentationName);
    return true;
  }

  QString Presentation::uiTitle() const
  {
    const QString& name = presentationName.value();
    return name.isEmpty() ? uiTitleDefault() : name;
  }

  QString Presentation::uiTitleDefault() const { return QStringLiteral("Presentation"); }

  PresentationContainer::PresentationContainer() : CanvasElement(PresentationFlags) {}

  PresentationContainer::~PresentationContainer() = default;

  QString PresentationContainer::uniquePresentationName(const QString& requested) const
  {
    QString candidate = requested;
    // Each try starts again from the requested name, so a taken "Talk" leads to "Talk (1)" and
    // then "Talk (2)", not "Talk (1) (2)". The number is filled in before the name, so a "%1"
    // inside the requested name is left untouched.
    for (int n = 1; findPresentationByName(candidate); ++n)
      candidate = QStringLiteral("%2 (%1)").arg(n).arg(requested);
    return candidate;
  }

  Presentation* PresentationContainer::createPresentation(const QString& name)
  {
    auto* presentation = new Presentation();
    presentation->initName();
    // The unique name is chosen here because setPresentationName would find no container on a
    // presentation that is not yet attached and would store the name unchecked. The search also
    // runs before the new child is added, so it cannot match itself.
    presentation->presentationName.setValue(uniquePresentationName(name), Attrix::Attribute::USER);
    addAttribute(presentation->name(), presentation);
    return presentation;
  }

  Presentation* PresentationContainer::findPresentationByName(const QString& name) const
  {
    // Names must match exactly, case included; if several presentations share a name, the first
    // child wins.
    for (const auto& [childName, child] : attributes())
      if (auto* presentation = dynamic_cast<Presentation*>(child))
        if (presentation->presentationName.value() == name)
          return presentation;
    return nullptr;
  }

  QList<Presentation*> PresentationContainer::presentations() const
  {
    // The list keeps the order of the children; unlike slides, presentations have no order value
    // to sort by.
    QList<Presentation*> list;
    for (const auto& [name, child] : attributes())
      if (auto* presentation = dynamic_cast<Presentation*>(child))
        list.append(presentation);
    return list;
  }

  QString PresentationContainer::uiTitleDefault() const { return QStringLiteral("Presentations"); }
} // namespace Fabrel
