// Attrix/Attribute.hpp - the named, observable value slot at the root of the
// object model.
//
// An attribute may sit inside a host node, carries change, delete and
// host-change listeners, receives named events and writes itself into an
// archive. It holds no value itself: the typed attributes (Attrix/AttributeT.hpp)
// store one value per layer, and Attrix::Node holds child attributes.
//
// Attributes take no locks: an attribute, its listeners and their ids belong
// to the thread that owns the object tree.
#pragma once

#include <Attrix/Serializable.hpp>
#include <Attrix/TransitionParameters.hpp>

#include <Geomi/Forward.hpp>

#include <QtCore/QByteArray>
#include <QtCore/qcontainerfwd.h>

#include <cstdint>
#include <functional>
#include <memory>

class QString;

namespace Torvik
{
  class BinaryData;
}

namespace Attrix
{
  class Node;
  class StyleValue;
  template <typename K, typename V>
  class ArrayMap;

  /// One listener registration on an attribute.
  struct AttributeListener
  {
    std::function<void()> func;
    /// Bit set of `Attribute::ListenerRole`.
    int roles = 0;
    /// The node that owns the registration, or null. The owner records every
    /// attribute it listens to and removes its registrations when it dies.
    Node* owner = nullptr;
  };

  class Attribute : public Serializable
  {
  public:
    /// Value layers; the highest defined layer gives the value.
    enum Layer : int32_t
    {
      DEFAULT = 0,
      ABOVE_DEFAULT = 1,
      USER = 2,
      ABOVE_USER = 3,
      /// Number of real layers; not a layer.
      LAYER_COUNT = 4,
      /// In a getter or setter: the highest defined layer.
      CURRENT_LAYER = 5,
      /// In a getter: the effective value as shown now.
      CURRENT_VALUE = 6,
    };

    /// Unit of a numeric value.
    enum ValueUnit : int32_t
    {
      UNIT_NONE = 0,
      UNIT_PX = 1,
      /// The stored number is a fraction: 0.5 means 50 percent.
      UNIT_PERCENT = 2,
      UNIT_EM = 3,
      UNIT_EX = 4,
    };

    /// Which notifications call a listener; any combination.
    enum ListenerRole
    {
      DELETE_ROLE = 1,
      CHANGE_ROLE = 2,
      HOST_CHANGE_ROLE = 4,
    };

    using ListenerFunc = std::function<void()>;

    /// No name, no host.
    Attribute();
    /// Adds itself to `host` (when not null) under `name`. A host equal to the
    /// attribute itself is a fatal programming error.
    Attribute(Node* host, const QByteArray& name);
    /// Takes name, owner shorthand, listeners and next listener id, and the
    /// source's place in its host.
    Attribute(Attribute&& other);
    Attribute& operator=(Attribute&& other);
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;
    /// Calls the delete listeners, then leaves the host.
    ~Attribute() override;

    // Serializable
    /// The base element: the name (or "Attribute"), the property "type" and the
    /// text of the layer chosen by `layerForSerialization`; null when no layer
    /// qualifies.
    ArchiveElement serialize(Archive& archive) const override;

    /// Default: logs "Attribute::eventProcess # Unimplemented for <class>".
    virtual void eventProcess(const QByteArray& id, Torvik::BinaryData& data);

    /// Generic getters. The defaults here report "conversion not available":
    /// silently through `ok` when given, otherwise with an error; 0 is returned.
    virtual float asFloat(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const;
    virtual int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const;
    /// Default: "Attribute: '<name>' @ <address>", ok set to true.
    virtual QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const;

    /// Generic setters; each returns whether the value was accepted. The
    /// defaults log "conversion not available" and return false.
    virtual bool set(const StyleValue& value, Layer layer = USER);
    virtual bool set(const Geomi::Vector4T<float>& value, Layer layer, const QList<ValueUnit>& units);
    virtual bool set(const Geomi::Vector3T<float>& value, Layer layer, const QList<ValueUnit>& units);
    virtual bool set(const Geomi::Vector2T<float>& value, Layer layer, const QList<ValueUnit>& units);
    virtual bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE);
    virtual bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE);
    virtual bool set(float value, Layer layer = USER, ValueUnit unit = UNIT_NONE);

    /// The type name written into archives.
    virtual QByteArray type() const = 0;

    virtual void copyValueFromLayer(Layer from, Layer to);
    /// Whether the value differs from the default; false here.
    virtual bool isChanged() const;
    virtual void clearValue(Layer layer);
    /// Expands a shorthand style value into values of component attributes.
    virtual bool handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded);
    virtual bool isValueDefinedOnLayer(Layer layer) const;
    /// A child attribute by name or path; null here (nodes override it).
    virtual Attribute* attribute(const QByteArray& name) const;
    /// Makes the user value the default; nothing here.
    virtual void setAsDefaults();
    /// Default: warns that the class has no transitions.
    virtual void setTransitionParameters(TransitionParameters parameters);
    /// Calls every listener with `CHANGE_ROLE`, on a snapshot of the listeners.
    virtual void emitChange();

    const QByteArray& name() const { return name_; }
    /// Tells the host first (which may report a clash), then takes the name.
    void setName(const QByteArray& name);
    /// The host's path, "/" and the name; the bare name without host.
    QByteArray path() const;

    Node* host() const { return host_; }
    /// Leaves the host without its removal notification, then emits the
    /// host change.
    void removeHost();

    Attribute* ownerShorthand() const { return ownerShorthand_; }
    void setOwnerShorthand(Attribute* shorthand) { ownerShorthand_ = shorthand; }

    /// Registers a listener and returns its id (0, 1, 2, ... per attribute;
    /// never reused). An owner that is being destroyed gets -1 and nothing is
    /// registered. An empty function is refused with an error (-1).
    int addListener(Node* owner, ListenerFunc func, int roles = CHANGE_ROLE);
    int addListener(ListenerFunc func, int roles = CHANGE_ROLE);
    /// False when no registration has this id.
    bool removeListener(int id);
    /// Removes every registration sharing a role bit with `roles` whose owner
    /// is `owner` (any owner when null); true if anything was removed.
    bool removeListener(Node* owner, int roles);
    void removeListeners(int roles);
    bool hasListener(int id) const;
    bool hasListener(Node* owner, int roles) const;
    /// Number of registrations.
    int listenerCount() const;

    /// Payload helpers: write one value into a fresh buffer, rewind it and call
    /// `eventProcess`.
    void eventProcessFloat(const char* id, float value);
    void eventProcessInt(const char* id, int value);
    void eventProcessString(const QByteArray& id, const QString& value);
    void eventProcessVector2(const char* id, const Geomi::Vector2T<float>& value);
    void eventProcessVector3(const char* id, const Geomi::Vector3T<float>& value);
    void eventProcessVector4(const char* id, const Geomi::Vector4T<float>& value);

    /// The layer whose value an archive with `options` receives: the first of
    /// layers 3, 2, 1, 0 whose option bit (1 << layer) is set and that is
    /// defined. False (and `out` untouched) when none qualifies.
    bool layerForSerialization(uint32_t options, Layer& out) const;

  protected:
    /// Calls the delete listeners, takes the attribute out of every owner's
    /// record and drops all registrations.
    virtual void emitDelete();
    /// Calls every listener with `HOST_CHANGE_ROLE`.
    void emitHostChange();

    /// Whether any registration exists: lets typed attributes skip work.
    bool hasListeners() const { return static_cast<bool>(listeners_); }

  private:
    friend class Node;
    struct Listeners;

    void notify(int role);
    /// Copy-on-write access for a change of the registrations.
    Listeners& mutableListeners();
    /// Drops every registration owned by `owner`, without calling them; used
    /// by a dying owner.
    void eraseListenersOfOwner(Node* owner);
    /// Moves the listeners of `other` here and re-records their owners.
    void takeListeners(Attribute& other);
    /// Registrations owned by `from` become owned by `to`.
    void reownListeners(Node* from, Node* to);
    void dropListenersSilently();

    Node* host_ = nullptr;
    Attribute* ownerShorthand_ = nullptr;
    QByteArray name_;
    /// Shared so that a notification walks a snapshot while callbacks change
    /// the registrations; null while there are none.
    std::shared_ptr<Listeners> listeners_;
    int32_t nextListenerId_ = 0;
  };
}
