/*
 * Gives an attribute its listener registrations, its place in a host node, and fallback behaviour
 * for conversions, events and archiving. The registrations sit in a shared list that is null while
 * there are none; notify() and emitDelete() walk a snapshot of it, and edits go through
 * mutableListeners(), which copies the list while a walk still holds it. A registration with an
 * owner is mirrored by a record in that node, so adding, moving or dropping one also tells the
 * owner, except in eraseListenersOfOwner() and reownListeners(). When an attribute leaves its
 * host, host_ is cleared before the host change is emitted, so callbacks find it detached.
 */
#include <Attrix/Attribute.hpp>

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>
#include <Attrix/Node.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Attrix
{
  /// The registrations in ascending id order. Ids only grow, so appending
  /// keeps the order and lookups can bisect.
  struct Attribute::Listeners
  {
    std::vector<std::pair<int32_t, AttributeListener>> items;

    using Iterator = std::vector<std::pair<int32_t, AttributeListener>>::iterator;

    // Bisects to the first id not below the one asked for, then insists on an exact match. With
    // ids 0, 2 and 5, asking for 3 lands on 5 and gives end().
    Iterator find(int32_t id)
    {
      auto it = std::lower_bound(items.begin(), items.end(), id,
                                 [](const auto& item, int32_t key) { return item.first < key; });
      return (it != items.end() && it->first == id) ? it : items.end();
    }

    // A null owner matches the registrations that have none, so pass a real node when a node is
    // meant.
    bool hasOwner(const Node* owner) const
    {
      return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.second.owner == owner; });
    }
  };

  namespace
  {
    // Names the dynamic type, because Attribute is polymorphic. During construction or destruction
    // that is only the class whose constructor or destructor is running.
    QByteArray className(const Attribute* attribute)
    {
      return Torvik::StringUtils::demangle(typeid(*attribute).name());
    }
  }

  Attribute::Attribute() = default;

  // The host receives the pointer while only the base part exists, so addAttribute() must not
  // count on overrides of a derived class yet. host_ is not assigned here; it stays null unless
  // addAttribute() sets it.
  Attribute::Attribute(Node* host, const QByteArray& name) : name_(name)
  {
    if (host == static_cast<void*>(this))
      Torvik::Trace::fatal("Attribute::Attribute # host = this! # check your code");
    if (host)
      host->addAttribute(name_, this);
  }

  Attribute::Attribute(Attribute&& other)
    : Serializable(),
      ownerShorthand_(other.ownerShorthand_),
      name_(std::move(other.name_)),
      nextListenerId_(other.nextListenerId_)
  {
    // The ids come along unchanged, so an id handed out by the source keeps working on this
    // object. The copied nextListenerId_ continues above them, which keeps the list sorted.
    takeListeners(other);
    if (Node* host = other.host_)
    {
      host->removeAttribute(&other, false);
      other.host_ = nullptr;
      other.emitHostChange();
      host->addAttribute(name_, this);
    }
  }

  // Leaves the present host and drops the present listeners before taking over those of the
  // source.
  Attribute& Attribute::operator=(Attribute&& other)
  {
    // Without this test a self-assignment would leave its own host and then drop its own
    // listeners.
    if (this == &other)
      return *this;
    // This comes before the name and listeners are replaced: the host still sees the old name, and
    // the old listeners still hear of the host change.
    if (host_)
    {
      host_->removeAttribute(this, false);
      host_ = nullptr;
      emitHostChange();
    }
    name_ = std::move(other.name_);
    ownerShorthand_ = other.ownerShorthand_;
    // Has to precede takeListeners(), which overwrites the list without telling the owners of what
    // was in it.
    dropListenersSilently();
    takeListeners(other);
    nextListenerId_ = other.nextListenerId_;
    if (Node* host = other.host_)
    {
      host->removeAttribute(&other, false);
      other.host_ = nullptr;
      other.emitHostChange();
      host->addAttribute(name_, this);
    }
    return *this;
  }

  Attribute::~Attribute()
  {
    // Derived parts are already destroyed here, so this virtual call runs the version of this
    // class, and delete callbacks must not use the attribute as its derived type. host_ is still
    // set while they run.
    emitDelete();
    if (host_)
    {
      host_->removeAttribute(this, false);
      host_ = nullptr;
    }
  }

  ArchiveElement Attribute::serialize(Archive& archive) const
  {
    // The layer is chosen before anything is created, so an attribute without a qualifying value
    // leaves no element behind.
    Layer layer;
    if (!layerForSerialization(archive.options(), layer))
      return ArchiveElement();
    ArchiveElement element =
      archive.createElement(name_.isEmpty() ? QStringLiteral("Attribute") : QString::fromLatin1(name_));
    if (element.isNull())
      return element;
    // An empty type name leaves the property out rather than writing an empty one.
    const QByteArray typeName = type();
    if (!typeName.isEmpty())
      element.add(QStringLiteral("type"), QString::fromLatin1(typeName));
    element.set(asString(nullptr, layer));
    return element;
  }

  void Attribute::eventProcess(const QByteArray&, Torvik::BinaryData&)
  {
    Torvik::Trace::error("Attribute::eventProcess # Unimplemented for %s", className(this).constData());
  }

  // A caller that passes ok is told through it and nothing is logged; without ok, the log is the
  // only sign that the 0 is not a real value.
  float Attribute::asFloat(bool* ok, Layer) const
  {
    if (ok)
      *ok = false;
    else
      Torvik::Trace::error("Attribute::asFloat # %s : conversion not available", name_.constData());
    return 0.0f;
  }

  int Attribute::asInt(bool* ok, Layer) const
  {
    if (ok)
      *ok = false;
    else
      Torvik::Trace::error("Attribute::asInt # %s : conversion not available", name_.constData());
    return 0;
  }

  // Describes the object instead of converting a value, so it counts as a success and ignores the
  // layer.
  QString Attribute::asString(bool* ok, Layer) const
  {
    if (ok)
      *ok = true;
    return QString::asprintf("Attribute: '%s' @ %p", name_.constData(), static_cast<const void*>(this));
  }

  // This and the following setters are fallbacks for value kinds a derived class does not
  // override. They store nothing and emit no change.
  bool Attribute::set(const StyleValue&, Layer)
  {
    Torvik::Trace::error("Attribute::set(StyleValue) # %s: conversion not available", name_.constData());
    return false;
  }

  bool Attribute::set(const Geomi::Vector4T<float>&, Layer, const QList<ValueUnit>&)
  {
    Torvik::Trace::error("Attribute::set(Vector4f) # %s: conversion not available", name_.constData());
    return false;
  }

  bool Attribute::set(const Geomi::Vector3T<float>&, Layer, const QList<ValueUnit>&)
  {
    Torvik::Trace::error("Attribute::set(Vector3f) # %s: conversion not available", name_.constData());
    return false;
  }

  bool Attribute::set(const Geomi::Vector2T<float>&, Layer, const QList<ValueUnit>&)
  {
    Torvik::Trace::error("Attribute::set(Vector2f) # %s: conversion not available", name_.constData());
    return false;
  }

  bool Attribute::set(const QString&, Layer, ValueUnit)
  {
    Torvik::Trace::error("Attribute::set(string) # %s: conversion not available", name_.constData());
    return false;
  }

  bool Attribute::set(int, Layer, ValueUnit)
  {
    Torvik::Trace::error("Attribute::set(int) # %s: conversion not available", name_.constData());
    return false;
  }

  bool Attribute::set(float, Layer, ValueUnit)
  {
    Torvik::Trace::error("Attribute::set(float) # %s: conversion not available", name_.constData());
    return false;
  }

  void Attribute::copyValueFromLayer(Layer, Layer)
  {
    Torvik::Trace::error("Attribute::copyValueFromLayer(Layer from, Layer to) # %s: conversion not available",
                         name_.constData());
  }

  bool Attribute::isChanged() const { return false; }

  void Attribute::clearValue(Layer) {}

  bool Attribute::handleShorthand(const StyleValue&, ArrayMap<Attribute*, StyleValue>&) { return false; }

  // With this default no layer qualifies in layerForSerialization(), so serialize() returns a null
  // element until a derived class overrides it.
  bool Attribute::isValueDefinedOnLayer(Layer) const { return false; }

  Attribute* Attribute::attribute(const QByteArray&) const { return nullptr; }

  void Attribute::setAsDefaults() {}

  void Attribute::setTransitionParameters(TransitionParameters)
  {
    Torvik::Trace::warning("Attribute::setTransitionParameters # Class %s (%s) doesn't support transition animations",
                           className(this).constData(), name_.constData());
  }

  void Attribute::emitChange() { notify(CHANGE_ROLE); }

  void Attribute::emitHostChange() { notify(HOST_CHANGE_ROLE); }

  void Attribute::notify(int role)
  {
    if (!listeners_)
      return;
    // Walk a snapshot: callbacks may add or remove registrations, their own
    // included. A registration removed meanwhile is still called, except one
    // with an owner: its owner may be gone by now, so it is called only while
    // it is still registered.
    const std::shared_ptr<Listeners> snapshot = listeners_;
    // Listeners added by a callback are not in the snapshot and are first called by the next
    // notification.
    for (const auto& [id, listener] : snapshot->items)
    {
      // Roles are bits: a listener registered with 3 (DELETE_ROLE and CHANGE_ROLE) answers a
      // change (2) but not a host change (4).
      if (!(listener.roles & role))
        continue;
      // As long as the pointers are equal nothing was edited, because an edit during the walk
      // finds the list shared and makes a copy. The lookup by id is therefore needed only after a
      // change.
      if (listener.owner && listeners_ != snapshot && (!listeners_ || listeners_->find(id) == listeners_->items.end()))
        continue;
      listener.func();
    }
  }

  // Visits registrations of all roles, not just the delete listeners, because live owners of the
  // others must forget this attribute too.
  void Attribute::emitDelete()
  {
    if (!listeners_)
      return;
    const std::shared_ptr<Listeners> snapshot = listeners_;
    for (const auto& [id, listener] : snapshot->items)
    {
      // A registration whose owner removed it meanwhile (the owner died in an
      // earlier callback) is skipped: its owner must not be touched.
      const bool live = listeners_ == snapshot || (listeners_ && listeners_->find(id) != listeners_->items.end());
      if (listener.owner && !live)
        continue;
      if (listener.roles & DELETE_ROLE)
        listener.func();
      if (listener.owner)
        listener.owner->removeListenedAttribute(this);
    }
    listeners_.reset();
  }

  // The host is told while name_ still holds the old name, and gets both names. The new name is
  // taken whatever the host makes of it.
  void Attribute::setName(const QByteArray& name)
  {
    if (host_)
      host_->attributeRenamed(this, name_, name);
    name_ = name;
  }

  // Builds the path from the host downwards: a host path of a/b and the name x give a/b/x.
  QByteArray Attribute::path() const
  {
    if (!host_)
      return name_;
    return host_->path() + '/' + name_;
  }

  void Attribute::removeHost()
  {
    if (!host_)
      return;
    host_->removeAttribute(this, false);
    host_ = nullptr;
    emitHostChange();
  }

  // Edits in place when this attribute is the sole holder, and otherwise leaves the old list to
  // the running walk. The list may be replaced here, so iterators obtained earlier must be looked
  // up again, and the reference is void once listeners_ is reset.
  Attribute::Listeners& Attribute::mutableListeners()
  {
    if (!listeners_)
      listeners_ = std::make_shared<Listeners>();
    else if (listeners_.use_count() > 1)
      listeners_ = std::make_shared<Listeners>(*listeners_);
    return *listeners_;
  }

  int Attribute::addListener(Node* owner, ListenerFunc func, int roles)
  {
    if (owner && owner->isBeingDestroyed())
      return -1;
    if (!func)
    {
      Torvik::Trace::error("Attribute::addListener # %s: empty callback refused", name_.constData());
      return -1;
    }
    // The id is taken only after both refusals, so a refused call uses none up. Registering the
    // same function twice gives two ids and two calls per notification.
    const int32_t id = nextListenerId_++;
    mutableListeners().items.emplace_back(id, AttributeListener{std::move(func), roles, owner});
    if (owner)
      owner->addListenedAttribute(this);
    return id;
  }

  int Attribute::addListener(ListenerFunc func, int roles) { return addListener(nullptr, std::move(func), roles); }

  bool Attribute::removeListener(int id)
  {
    // Looking first in the possibly shared list avoids a copy when the id is unknown.
    if (!listeners_ || listeners_->find(id) == listeners_->items.end())
      return false;
    Listeners& l = mutableListeners();
    auto it = l.find(id);
    Node* owner = it->second.owner;
    l.items.erase(it);
    // The owner drops its record only when its last registration here is gone; until then it still
    // has to know this attribute.
    if (owner && !l.hasOwner(owner))
      owner->removeListenedAttribute(this);
    // An empty list is turned back into null, since hasListeners() tests only the pointer.
    if (l.items.empty())
      listeners_.reset();
    return true;
  }

  // One shared bit removes the whole registration: removing CHANGE_ROLE (2) also takes one
  // registered with 3, which then no longer hears of deletion either.
  bool Attribute::removeListener(Node* owner, int roles)
  {
    if (!listeners_ || !hasListener(owner, roles))
      return false;
    Listeners& l = mutableListeners();
    std::vector<Node*> owners;
    for (auto it = l.items.begin(); it != l.items.end();)
    {
      const AttributeListener& listener = it->second;
      if ((listener.roles & roles) && (!owner || listener.owner == owner))
      {
        if (listener.owner && std::find(owners.begin(), owners.end(), listener.owner) == owners.end())
          owners.push_back(listener.owner);
        it = l.items.erase(it);
      }
      else
      {
        ++it;
      }
    }
    // Owners are told after the loop, once it is clear whether they keep registrations with other
    // roles.
    for (Node* o : owners)
      if (!l.hasOwner(o))
        o->removeListenedAttribute(this);
    if (l.items.empty())
      listeners_.reset();
    return true;
  }

  void Attribute::removeListeners(int roles) { removeListener(nullptr, roles); }

  bool Attribute::hasListener(int id) const { return listeners_ && listeners_->find(id) != listeners_->items.end(); }

  bool Attribute::hasListener(Node* owner, int roles) const
  {
    if (!listeners_)
      return false;
    return std::any_of(listeners_->items.begin(), listeners_->items.end(), [&](const auto& item) {
      return (item.second.roles & roles) && (!owner || item.second.owner == owner);
    });
  }

  int Attribute::listenerCount() const { return listeners_ ? static_cast<int>(listeners_->items.size()) : 0; }

  // Does not call back into the owner, so the owner's record of listened attributes remains for
  // the caller to settle.
  void Attribute::eraseListenersOfOwner(Node* owner)
  {
    if (!listeners_ || !listeners_->hasOwner(owner))
      return;
    Listeners& l = mutableListeners();
    std::erase_if(l.items, [&](const auto& item) { return item.second.owner == owner; });
    if (l.items.empty())
      listeners_.reset();
  }

  // Expects this attribute to have no registrations of its own, as they would be replaced without
  // their owners being told.
  void Attribute::takeListeners(Attribute& other)
  {
    listeners_ = std::move(other.listeners_);
    other.listeners_.reset();
    if (!listeners_)
      return;
    // The owners recorded the attribute moved from; they now listen here.
    std::vector<Node*> owners;
    // Collects each owner once, so a node with several registrations has its record switched a
    // single time.
    for (const auto& item : listeners_->items)
      if (item.second.owner && std::find(owners.begin(), owners.end(), item.second.owner) == owners.end())
        owners.push_back(item.second.owner);
    for (Node* owner : owners)
    {
      owner->removeListenedAttribute(&other);
      owner->addListenedAttribute(this);
    }
  }

  // Changes only the owner pointers; the records kept by the two nodes are not updated here.
  void Attribute::reownListeners(Node* from, Node* to)
  {
    if (!listeners_ || !listeners_->hasOwner(from))
      return;
    for (auto& item : mutableListeners().items)
      if (item.second.owner == from)
        item.second.owner = to;
  }

  void Attribute::dropListenersSilently()
  {
    if (!listeners_)
      return;
    // The list is detached first, so this attribute already has no listeners while the owners are
    // being told. Delete listeners are not called.
    const std::shared_ptr<Listeners> old = std::move(listeners_);
    listeners_.reset();
    for (const auto& item : old->items)
      if (item.second.owner)
        item.second.owner->removeListenedAttribute(this);
  }

  // The rewind lets the handler read from the start of the value just written. The call is
  // virtual, so it reaches the derived class's handler; the other payload helpers work the same
  // way.
  void Attribute::eventProcessFloat(const char* id, float value)
  {
    Torvik::BinaryData data;
    data.writeFloat32(value);
    data.rewind();
    eventProcess(QByteArray(id), data);
  }

  void Attribute::eventProcessInt(const char* id, int value)
  {
    Torvik::BinaryData data;
    data.writeInt32(value);
    data.rewind();
    eventProcess(QByteArray(id), data);
  }

  void Attribute::eventProcessString(const QByteArray& id, const QString& value)
  {
    Torvik::BinaryData data;
    data.writeString(value);
    data.rewind();
    eventProcess(id, data);
  }

  void Attribute::eventProcessVector2(const char* id, const Geomi::Vector2T<float>& value)
  {
    Torvik::BinaryData data;
    data.writeVector2Float32(value);
    data.rewind();
    eventProcess(QByteArray(id), data);
  }

  void Attribute::eventProcessVector3(const char* id, const Geomi::Vector3T<float>& value)
  {
    Torvik::BinaryData data;
    data.writeVector3Float32(value);
    data.rewind();
    eventProcess(QByteArray(id), data);
  }

  void Attribute::eventProcessVector4(const char* id, const Geomi::Vector4T<float>& value)
  {
    Torvik::BinaryData data;
    data.writeVector4Float32(value);
    data.rewind();
    eventProcess(QByteArray(id), data);
  }

  // Tries the layers from highest to lowest. With options 5 (bits 0 and 2) USER is tried, then
  // DEFAULT; a value on ABOVE_USER is passed over because bit 3 is not set.
  bool Attribute::layerForSerialization(uint32_t options, Layer& out) const
  {
    static constexpr Layer order[] = {ABOVE_USER, USER, ABOVE_DEFAULT, DEFAULT};
    for (Layer layer : order)
    {
      if ((options & (1u << layer)) && isValueDefinedOnLayer(layer))
      {
        out = layer;
        return true;
      }
    }
    return false;
  }
}
