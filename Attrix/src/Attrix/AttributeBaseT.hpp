// Attrix/AttributeBaseT.hpp - an attribute that stores one value of type T per
// layer and tells its listeners when the visible value changes.
//
// Layers 0 (default) to 3 (above user) each hold a value and a "defined"
// flag; the highest defined layer is current and gives the value that plain
// reads return. A write below the current layer is stored silently and shows
// once the layers above it are cleared. Listeners run synchronously inside the
// writing call; nothing here is locked.
#pragma once

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeTraits.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>

namespace Attrix
{
  template <typename T>
  class TransitionManagerT;
  template <typename T>
  struct TransitionAnimT;

  /// Logs the error for a layer argument that names no layer.
  void reportInvalidLayer(const char* where, const QByteArray& name, int layer);

  template <typename T>
  class AttributeBaseT : public Attribute
  {
  public:
    using ValueType = T;
    using Traits = AttributeTraits<T>;

    /// A default-constructed value, no host, no name.
    AttributeBaseT() : AttributeBaseT(nullptr, QByteArray(), T()) {}
    AttributeBaseT(Node* host, const QByteArray& name, const T& defaultValue)
      : Attribute(host, name), currentValue_(defaultValue)
    {
      values_[DEFAULT] = defaultValue;
      defined_[DEFAULT] = true;
    }
    /// Leaves a dead transition record behind, which the next update drops.
    ~AttributeBaseT() override
    {
      if (transition_)
        transition_->attribute = nullptr;
    }

    /// `setValue(value, USER)`.
    AttributeBaseT& operator=(const T& value)
    {
      setValue(value, USER);
      return *this;
    }

    const T& value() const { return currentValue_; }
    operator const T&() const { return currentValue_; }
    const T& operator*() const { return currentValue_; }
    const T* operator->() const { return &currentValue_; }

    /// The value of a layer (CURRENT_LAYER: of the current layer;
    /// CURRENT_VALUE: the current value). An undefined layer gives whatever
    /// it last held.
    const T& value(Layer layer) const
    {
      if (layer == CURRENT_VALUE)
        return currentValue_;
      if (layer == CURRENT_LAYER)
        return values_[currentLayer_];
      if (!isStoredLayer(layer))
      {
        reportInvalidLayer("AttributeBaseT::value", name(), layer);
        return currentValue_;
      }
      return values_[layer];
    }

    const T& defaultValue() const { return values_[DEFAULT]; }
    Layer currentLayer() const { return currentLayer_; }

    /// Stores the value on the layer (CURRENT_LAYER and CURRENT_VALUE: the
    /// current layer) and notifies when the visible value changes.
    virtual void setValue(const T& value, Layer layer)
    {
      layer = resolve(layer);
      if (!isStoredLayer(layer))
      {
        reportInvalidLayer("AttributeBaseT::setValue", name(), layer);
        return;
      }
      // The change test uses the state before the write.
      const bool visible = layer >= currentLayer_ && Traits::differs(value, currentValue_);
      if (layer >= currentLayer_)
        currentLayer_ = layer;
      values_[layer] = value;
      defined_[layer] = true;
      if (visible)
        emitChange();
    }

    // Attribute
    QByteArray type() const override { return QByteArray(Traits::name()); }

    void clearValue(Layer layer) override
    {
      layer = resolve(layer);
      if (!isStoredLayer(layer))
      {
        reportInvalidLayer("AttributeBaseT::clearValue", name(), layer);
        return;
      }
      defined_[layer] = false;
      if (layer != currentLayer_)
        return;
      // Layer 0 counts as defined for this search, so the current layer never
      // drops below 0.
      int below = layer - 1;
      while (below > 0 && !defined_[below])
        --below;
      if (below < 0)
        below = 0;
      currentLayer_ = Layer(below);
      if (Traits::differs(values_[below], values_[layer]))
        emitChange();
    }

    void copyValueFromLayer(Layer from, Layer to) override { setValue(T(value(from)), to); }

    void setAsDefaults() override
    {
      if (!defined_[USER])
        return;
      setValue(T(values_[USER]), DEFAULT);
      clearValue(USER);
    }

    bool isChanged() const override
    {
      return currentLayer_ > DEFAULT && Traits::differs(currentValue_, values_[DEFAULT]);
    }

    bool isValueDefinedOnLayer(Layer layer) const override
    {
      if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
        return true;
      return isStoredLayer(layer) && defined_[layer];
    }

    /// Refreshes the current value from the current layer, then calls the
    /// change listeners. With transitions enabled the change goes to the
    /// transition record instead, which moves the current value over time.
    void emitChange() override
    {
      if (transition_)
      {
        transition_->retarget(values_[currentLayer_], currentValue_);
        return;
      }
      currentValue_ = values_[currentLayer_];
      Attribute::emitChange();
    }

    /// A positive duration enables (or retunes) transitions; 0 or less
    /// disables them, showing the current layer's value at once.
    void setTransitionParameters(TransitionParameters parameters) override
    {
      if (parameters.duration > 0.0f)
      {
        if (!transition_)
        {
          TransitionManagerT<T>::create(this, parameters);
          return;
        }
        // A running transition keeps its direction.
        const float direction = transition_->speed < 0.0f ? -1.0f : 1.0f;
        transition_->parameters = parameters;
        transition_->speed = direction / parameters.duration;
        return;
      }
      if (!transition_)
        return;
      // Detach before notifying, so that a listener may destroy this attribute.
      transition_->attribute = nullptr;
      transition_ = nullptr;
      const bool changed = Traits::differs(values_[currentLayer_], currentValue_);
      currentValue_ = values_[currentLayer_];
      if (changed)
        Attribute::emitChange();
    }

    /// The transition record, or null while transitions are disabled.
    TransitionAnimT<T>* transition() const { return transition_; }
    /// Called by the record when it moves or goes away.
    void updateTransitionPointer(TransitionAnimT<T>* record) { transition_ = record; }
    /// Shows an animated value: the current value changes, the layers do not.
    void setAnimatedValue(const T& value)
    {
      currentValue_ = value;
      Attribute::emitChange();
    }

    ArchiveElement serialize(Archive& archive) const override
    {
      Layer layer;
      if (!layerForSerialization(archive.options(), layer))
        return ArchiveElement();
      ArchiveElement element = archive.createElement(QString::fromLatin1(Traits::tag()));
      if (element.isNull())
        return element;
      Traits::write(archive, element, value(layer));
      if (!name().isEmpty())
        element.setName(QString::fromLatin1(name()));
      const QByteArray typeName = type();
      if (!typeName.isEmpty())
        element.add(QStringLiteral("type"), QString::fromLatin1(typeName));
      return element;
    }

    /// Reads the element and stores the value on the user layer.
    bool deserialize(const ArchiveElement& element) override
    {
      T v{};
      if (!Traits::read(element, v))
        return false;
      setValue(v, USER);
      return true;
    }

  protected:
    /// True when the two values are unequal.
    static bool differs(const T& a, const T& b) { return Traits::differs(a, b); }

    Layer resolve(Layer layer) const
    {
      return (layer == CURRENT_LAYER || layer == CURRENT_VALUE) ? currentLayer_ : layer;
    }
    static bool isStoredLayer(int layer) { return layer >= DEFAULT && layer < LAYER_COUNT; }
    bool isDefined(Layer layer) const { return defined_[layer]; }
    const T& storedValue(Layer layer) const { return values_[layer]; }

  private:
    T currentValue_;
    Layer currentLayer_ = DEFAULT;
    T values_[LAYER_COUNT]{};
    bool defined_[LAYER_COUNT] = {};
    TransitionAnimT<T>* transition_ = nullptr;
  };
}

#include <Attrix/TransitionManager.hpp>
