// Callory/canvas/KeptItemTexts.cpp - the kept JSON texts of a canvas model's
// elements and the watching that drops them.
#include <Callory/canvas/KeptItemTexts.hpp>

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Attrix/Node.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/CanvasElement.hpp>
#include <Tandel/elements/Element.hpp>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Callory
{
  struct KeptItemTexts::D
  {
    struct Entry
    {
      Fabrel::CanvasElement* element = nullptr;
      /// The element's node id when it was first kept: an element made later
      /// at the same address never gets its texts.
      int64_t nodeId = 0;
      /// Without and with "annotations"; null when none is current.
      QByteArray texts[2];
      /// A text gives an anchor's index in the canvas's "anchor-ids".
      bool readsAnchorOrder = false;
      /// The child elements in their order, when `childrenKnown`.
      std::vector<Tandel::Element*> children;
      bool childrenKnown = false;
    };

    /// Whose texts a vector attribute's changes drop.
    enum Purpose
    {
      /// The element's (or the annotation's host's) that it belongs to.
      ForHost = 0,
      /// Every text that read the canvas's anchor order.
      ForAnchorOrder = 1,
    };

    /// The watching of one vector attribute: its listener ids, and which
    /// purposes have one.
    struct ContainerWatch
    {
      std::vector<uint64_t> listenerIds;
      bool purposes[2] = {false, false};
    };

    ~D();

    void watchElement(Fabrel::CanvasElement& element);
    /// A child of a watched element: an attribute's values count for the
    /// element, an annotation's for its host, another element's for nobody.
    void watchChild(Fabrel::CanvasElement& element, Attrix::Attribute& child);
    void watchAnnotation(Fabrel::Annotation& annotation);
    /// Calls `changed` on every change of the value of `attribute`, once per
    /// attribute however often it is asked.
    void watchValue(Attrix::Attribute& attribute, const std::function<void()>& changed);
    /// Calls `changed` on every event of `container` but its deletion, once
    /// per container and purpose.
    void watchContainer(Attrix::AttributeContainerBase& container, Purpose purpose, std::function<void()> changed);

    /// The texts of `node` are stale.
    void drop(const Attrix::Node* node);
    /// A child of `node` came or went: its texts and its child list are stale.
    void dropWithChildren(const Attrix::Node* node);
    void dropAnchorTexts();

    std::unordered_map<const Attrix::Node*, Entry> entries;
    /// The annotations whose values are watched for their hosts.
    std::unordered_set<const Attrix::Node*> annotations;
    /// The vector attributes listened to; each leaves when it is destroyed.
    std::unordered_map<Attrix::AttributeContainerBase*, ContainerWatch> containers;
    /// Owns the registrations on the elements' events (held weakly there).
    const std::shared_ptr<int> alive = std::make_shared<int>(0);
    /// Owns the registrations on attributes: they go when it goes. Declared
    /// last, so that it goes first.
    Attrix::Node owner;
  };

  KeptItemTexts::D::~D()
  {
    const std::weak_ptr<void> self(alive);
    for (auto& [node, entry] : entries)
    {
      entry.element->onAttributeAdded().removeListeners(self);
      entry.element->onAttributeRemoved().removeListeners(self);
    }
    for (auto& [container, watch] : containers)
      for (const uint64_t id : watch.listenerIds)
        container->eventListenerList().removeListener(id);
  }

  void KeptItemTexts::D::watchElement(Fabrel::CanvasElement& element)
  {
    Fabrel::CanvasElement* watched = &element;
    for (const auto& [name, child] : element.attributes())
      if (child)
        watchChild(element, *child);
    const auto moved = [this, watched] { drop(watched); };
    element.addListener(&owner, moved, Attrix::Attribute::HOST_CHANGE_ROLE);
    // The element is gone: nothing of it is read any more.
    const auto deleted = [this, watched] { entries.erase(watched); };
    element.addListener(&owner, deleted, Attrix::Attribute::DELETE_ROLE);
    element.onAttributeAdded().addListener(alive, [this, watched](Attrix::Attribute* child) {
      dropWithChildren(watched);
      if (child)
        watchChild(*watched, *child);
    });
    element.onAttributeRemoved().addListener(alive, [this, watched](Attrix::Attribute*) { dropWithChildren(watched); });
  }

  void KeptItemTexts::D::watchChild(Fabrel::CanvasElement& element, Attrix::Attribute& child)
  {
    if (auto* annotation = dynamic_cast<Fabrel::Annotation*>(&child))
    {
      watchAnnotation(*annotation);
      return;
    }
    if (dynamic_cast<Tandel::Element*>(&child))
      return;
    Fabrel::CanvasElement* watched = &element;
    if (auto* container = dynamic_cast<Attrix::AttributeContainerBase*>(&child))
    {
      watchContainer(*container, ForHost, [this, watched] { drop(watched); });
      return;
    }
    watchValue(child, [this, watched] { drop(watched); });
  }

  void KeptItemTexts::D::watchAnnotation(Fabrel::Annotation& annotation)
  {
    if (!annotations.insert(&annotation).second)
      return;
    Fabrel::Annotation* watched = &annotation;
    // The host at the time of the change: an annotation that moved counts
    // for its new host (the old one heard it leave).
    auto dropHost = [this, watched] {
      if (const Attrix::Node* host = watched->host())
        drop(host);
    };
    for (const auto& [name, child] : annotation.attributes())
    {
      if (!child || dynamic_cast<Tandel::Element*>(child))
        continue;
      if (auto* container = dynamic_cast<Attrix::AttributeContainerBase*>(child))
        watchContainer(*container, ForHost, dropHost);
      else
        watchValue(*child, dropHost);
    }
    const auto deleted = [this, watched] { annotations.erase(watched); };
    annotation.addListener(&owner, deleted, Attrix::Attribute::DELETE_ROLE);
  }

  void KeptItemTexts::D::watchValue(Attrix::Attribute& attribute, const std::function<void()>& changed)
  {
    if (attribute.hasListener(&owner, Attrix::Attribute::CHANGE_ROLE))
      return;
    attribute.addListener(&owner, changed, Attrix::Attribute::CHANGE_ROLE);
  }

  void KeptItemTexts::D::watchContainer(Attrix::AttributeContainerBase& container, Purpose purpose,
                                        std::function<void()> changed)
  {
    ContainerWatch& watch = containers[&container];
    if (watch.purposes[purpose])
      return;
    watch.purposes[purpose] = true;
    Attrix::AttributeContainerBase* watched = &container;
    const Attrix::AttributeEvent::Mask every(~0u);
    watch.listenerIds.push_back(container.eventListenerList().addListener(
      every, [this, watched, changed = std::move(changed)](Attrix::AttributeEvent event) {
        // The container's owner goes with it, and that owner's deletion
        // drops what depended on it.
        if (event.type == Attrix::AttributeEvent::CONTAINER_DELETED)
          containers.erase(watched);
        else
          changed();
      }));
  }

  void KeptItemTexts::D::drop(const Attrix::Node* node)
  {
    const auto found = entries.find(node);
    if (found == entries.end())
      return;
    for (QByteArray& text : found->second.texts)
      text = QByteArray();
  }

  void KeptItemTexts::D::dropWithChildren(const Attrix::Node* node)
  {
    drop(node);
    const auto found = entries.find(node);
    if (found == entries.end())
      return;
    found->second.children.clear();
    found->second.childrenKnown = false;
  }

  void KeptItemTexts::D::dropAnchorTexts()
  {
    for (auto& [node, entry] : entries)
      if (entry.readsAnchorOrder)
      {
        for (QByteArray& text : entry.texts)
          text = QByteArray();
        entry.readsAnchorOrder = false;
      }
  }

  KeptItemTexts::KeptItemTexts() : d(std::make_unique<D>()) {}

  KeptItemTexts::~KeptItemTexts() = default;

  const QByteArray* KeptItemTexts::find(const Fabrel::CanvasElement& element, bool withAnnotations) const
  {
    const auto found = d->entries.find(&element);
    if (found == d->entries.end())
      return nullptr;
    const D::Entry& entry = found->second;
    const QByteArray& text = entry.texts[withAnnotations ? 1 : 0];
    if (text.isNull() || entry.nodeId != element.id())
      return nullptr;
    return &text;
  }

  void KeptItemTexts::keep(Fabrel::CanvasElement& element, bool withAnnotations, QByteArray text,
                           Fabrel::SharedCanvas* anchorOrder)
  {
    auto [found, added] = d->entries.try_emplace(&element);
    D::Entry& entry = found->second;
    if (added)
    {
      entry = D::Entry{&element, element.id(), {}, false, {}, false};
      d->watchElement(element);
    }
    else if (entry.nodeId != element.id())
    {
      entry.nodeId = element.id();
      for (QByteArray& stale : entry.texts)
        stale = QByteArray();
      entry.children.clear();
      entry.childrenKnown = false;
    }
    entry.texts[withAnnotations ? 1 : 0] = std::move(text);
    if (anchorOrder)
    {
      entry.readsAnchorOrder = true;
      d->watchContainer(anchorOrder->anchorIds, D::ForAnchorOrder, [state = d.get()] { state->dropAnchorTexts(); });
    }
  }

  bool KeptItemTexts::watches(const Fabrel::CanvasElement& element) const
  {
    const auto found = d->entries.find(&element);
    return found != d->entries.end() && found->second.nodeId == element.id();
  }

  const std::vector<Tandel::Element*>* KeptItemTexts::childElements(const Fabrel::CanvasElement& element) const
  {
    const auto found = d->entries.find(&element);
    if (found == d->entries.end() || !found->second.childrenKnown || found->second.nodeId != element.id())
      return nullptr;
    return &found->second.children;
  }

  const std::vector<Tandel::Element*>* KeptItemTexts::keepChildElements(const Fabrel::CanvasElement& element,
                                                                        std::vector<Tandel::Element*> children)
  {
    const auto found = d->entries.find(&element);
    if (found == d->entries.end() || found->second.nodeId != element.id())
      return nullptr;
    found->second.children = std::move(children);
    found->second.childrenKnown = true;
    return &found->second.children;
  }

  int KeptItemTexts::count() const
  {
    int total = 0;
    for (const auto& [node, entry] : d->entries)
      for (const QByteArray& text : entry.texts)
        total += text.isNull() ? 0 : 1;
    return total;
  }

  qsizetype KeptItemTexts::bytes() const
  {
    qsizetype total = 0;
    for (const auto& [node, entry] : d->entries)
      for (const QByteArray& text : entry.texts)
        total += text.size();
    return total;
  }

  int KeptItemTexts::watchedCount() const { return int(d->entries.size()); }
} // namespace Callory
