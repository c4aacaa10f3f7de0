// Attrix/AttributeTuple.hpp - an attribute whose value is held by two child
// attributes, one per component (sizes and locations).
//
// The tuple creates its two children in its constructor, in its own host and
// named after the tuple with the suffixes "-x" and "-y"; it owns and deletes
// them. The host writes the children into archives, not the tuple, which is
// marked not serializable. A child's change is reported as a change of the
// tuple; an operation that stores into both children runs as a batch and
// reports at most one change of the tuple, after both are in place.
//
// Tuples take no locks and belong to the thread that owns their host.
#pragma once

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeT.hpp>

#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <QtCore/QByteArray>

#include <cstdint>

namespace Attrix
{
  /// The value-independent part of every tuple: the two children, the batch
  /// and the operations that forward to both children.
  class AttributeTupleBase : public Attribute
  {
  public:
    static constexpr int componentCount = 2;

    ~AttributeTupleBase() override;
    AttributeTupleBase(const AttributeTupleBase&) = delete;
    AttributeTupleBase& operator=(const AttributeTupleBase&) = delete;

    /// Child i (0 or 1); null once someone else deleted it.
    Attribute* component(int i) const { return (i == 0 || i == 1) ? children_[i] : nullptr; }

    /// Starts a batch: child changes are only recorded until `endBatch`.
    void beginBatch();
    /// Ends the batch and, when a child changed during it, notifies the
    /// tuple's listeners once.
    void endBatch();
    bool isBatch() const { return batch_; }

    // Attribute
    /// The same number for both children, as each child's `set(int)` (or its
    /// value for integer children) takes it; true when both accepted.
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    bool set(float value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// Child i takes component i of the vector and the unit at index i modulo
    /// the number of units (none when none is given).
    bool set(const Geomi::Vector4T<float>& value, Layer layer, const QList<ValueUnit>& units) override;
    bool set(const Geomi::Vector3T<float>& value, Layer layer, const QList<ValueUnit>& units) override;
    bool set(const Geomi::Vector2T<float>& value, Layer layer, const QList<ValueUnit>& units) override;
    /// One component for both children or two, one for each (as
    /// `handleShorthand` distributes them).
    bool set(const StyleValue& value, Layer layer = USER) override;
    /// Two numbers separated by white space, as `deserialize` reads them, stored
    /// on the layer.
    bool set(const QString& value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// Exactly two numbers separated by white space, stored on the user layer;
    /// anything else is refused and stores nothing.
    bool deserialize(const ArchiveElement& element) override;
    /// The children's texts on that layer separated by one space.
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    bool isChanged() const override;
    void clearValue(Layer layer) override;
    /// False for an empty value or one of more than two components; otherwise
    /// child i receives component i modulo the value's size.
    bool handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded) override;
    bool isValueDefinedOnLayer(Layer layer) const override;
    void setAsDefaults() override;
    void setTransitionParameters(TransitionParameters parameters) override;

  protected:
    AttributeTupleBase(Node* host, const QByteArray& name);

    /// Takes ownership of the two children, registers the change and delete
    /// listeners and records the tuple as their shorthand owner.
    void adoptChildren(Attribute* first, Attribute* second);

    /// Stores a number into child i with the child's own conversion: integer
    /// children take it truncated towards zero, float children through
    /// `set(float)` with the unit.
    virtual bool storeComponent(int i, float value, Layer layer, ValueUnit unit) = 0;

    /// Reads the element text of `deserialize`: exactly two numbers.
    static bool parsePair(const QString& text, float out[2]);

  private:
    template <typename Op>
    bool batchBoth(Op op);
    bool setVector(const float* components, int count, Layer layer, const QList<ValueUnit>& units);
    void childDeleted(int i);

    Attribute* children_[componentCount] = {nullptr, nullptr};
    int32_t changeListenerIds_[componentCount] = {-1, -1};
    int32_t deleteListenerIds_[componentCount] = {-1, -1};
    /// Set while one operation stores into both children.
    bool batch_ = false;
    /// A child reported a change while the batch flag was set.
    bool changePending_ = false;
  };

  /// How a tuple's value type splits into its two components.
  template <typename T>
  struct TupleTraits;

  template <typename N>
  struct TupleTraits<Geomi::SizeT<N>>
  {
    using Component = N;
    static N get(const Geomi::SizeT<N>& value, int i) { return i == 0 ? value.width : value.height; }
    static void set(Geomi::SizeT<N>& value, int i, N c) { (i == 0 ? value.width : value.height) = c; }
  };

  template <typename N>
  struct TupleTraits<Geomi::Vector2T<N>>
  {
    using Component = N;
    static N get(const Geomi::Vector2T<N>& value, int i) { return i == 0 ? value.x : value.y; }
    static void set(Geomi::Vector2T<N>& value, int i, N c) { (i == 0 ? value.x : value.y) = c; }
  };

  /// A tuple of value type T (D is the derived class, which gives `type`).
  template <typename T, typename D>
  class AttributeTuple : public AttributeTupleBase
  {
  public:
    using ValueType = T;
    using Component = typename TupleTraits<T>::Component;
    using ComponentAttribute = AttributeT<Component>;

    /// Children named `name` + "-x" and `name` + "-y" in `host`, holding the
    /// components of `defaultValue` on their default layer.
    AttributeTuple(Node* host, const QByteArray& name, const T& defaultValue) : AttributeTupleBase(host, name)
    {
      auto* first = new ComponentAttribute(host, name + "-x", TupleTraits<T>::get(defaultValue, 0));
      auto* second = new ComponentAttribute(host, name + "-y", TupleTraits<T>::get(defaultValue, 1));
      adoptChildren(first, second);
    }

    /// Child i as its typed attribute; null once someone else deleted it.
    ComponentAttribute* child(int i) const { return static_cast<ComponentAttribute*>(component(i)); }

    /// The pair of the children's values on that layer (components of deleted
    /// children are 0).
    T value(Layer layer = CURRENT_VALUE) const
    {
      T v{};
      for (int i = 0; i < componentCount; ++i)
        if (ComponentAttribute* c = child(i))
          setComponent(v, i, c->value(layer));
      return v;
    }
    operator T() const { return value(); }

    /// Stores both components on the layer in one batch.
    void setValue(const T& v, Layer layer)
    {
      beginBatch();
      for (int i = 0; i < componentCount; ++i)
        if (ComponentAttribute* c = child(i))
          c->setValue(component(v, i), layer);
      endBatch();
    }
    AttributeTuple& operator=(const T& v)
    {
      setValue(v, USER);
      return *this;
    }

    /// The component index for a position: the position modulo `count`.
    virtual int componentIndex(int position, int count) const { return count > 0 ? position % count : 0; }
    /// Component i of a value.
    virtual Component component(const T& v, int i) const { return TupleTraits<T>::get(v, i); }
    /// Writes component i of a value.
    virtual void setComponent(T& v, int i, Component c) const { TupleTraits<T>::set(v, i, c); }

    using AttributeTupleBase::component;

  protected:
    bool storeComponent(int i, float v, Layer layer, ValueUnit unit) override
    {
      ComponentAttribute* c = child(i);
      if (!c)
        return false;
      if constexpr (std::is_integral_v<Component>)
      {
        c->setValue(clampToInteger<Component>(double(v)), layer);
        return true;
      }
      else
      {
        return c->set(v, layer, unit);
      }
    }
  };

  /// Float sizes: children of float; "size2:float".
  template <>
  class AttributeT<Geomi::SizeT<float>> : public AttributeTuple<Geomi::SizeT<float>, AttributeT<Geomi::SizeT<float>>>
  {
  public:
    AttributeT();
    AttributeT(Node* host, const QByteArray& name, const Geomi::SizeT<float>& defaultValue = Geomi::SizeT<float>());
    ~AttributeT() override;
    using AttributeTuple::operator=;

    QByteArray type() const override;
    /// Payload: a two-float vector, stored on the user layer in one batch.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
  };

  /// Integer sizes: children of int; "size2:int".
  template <>
  class AttributeT<Geomi::SizeT<int>> : public AttributeTuple<Geomi::SizeT<int>, AttributeT<Geomi::SizeT<int>>>
  {
  public:
    AttributeT();
    AttributeT(Node* host, const QByteArray& name, const Geomi::SizeT<int>& defaultValue = Geomi::SizeT<int>());
    ~AttributeT() override;
    using AttributeTuple::operator=;

    QByteArray type() const override;
    /// Payload: a two-float vector, truncated and stored on the user layer in
    /// one batch.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
  };

  /// A location: two float children; "location2:float".
  class AttributeLocation2f : public AttributeTuple<Geomi::Vector2f, AttributeLocation2f>
  {
  public:
    AttributeLocation2f();
    AttributeLocation2f(Node* host, const QByteArray& name, const Geomi::Vector2f& defaultValue = Geomi::Vector2f());
    ~AttributeLocation2f() override;
    using AttributeTuple::operator=;

    QByteArray type() const override;
  };

  extern template class AttributeTuple<Geomi::SizeT<float>, AttributeT<Geomi::SizeT<float>>>;
  extern template class AttributeTuple<Geomi::SizeT<int>, AttributeT<Geomi::SizeT<int>>>;
  extern template class AttributeTuple<Geomi::Vector2f, AttributeLocation2f>;
}
