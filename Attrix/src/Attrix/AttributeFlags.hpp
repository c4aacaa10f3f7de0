// Attrix/AttributeFlags.hpp - a set of named bit flags with layered values and
// one boolean view per flag name.
//
// The flag set (`AttributeT<Torvik::FlagsT<E, unsigned int>>`) keeps, per
// stored layer, a value and a mask of the bits that layer defines; every bit
// of the effective value comes from the highest layer whose mask has it. Its
// text form is the names of the set flags. Each flag name of the table gets a
// view (`FlagAliasT<E>`), an attribute of the same host that shows "true" or
// "false" and sets or clears just its bits; the views are owned by the set.
//
// Nothing here is locked: a flag set, its views and its host belong to one
// thread.
#pragma once

#include <Attrix/Attribute.hpp>

#include <Torvik/base/FlagsT.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace Attrix
{
  template <typename T>
  class AttributeT;

  /// The names of a flag set: (name, bit mask) pairs sorted by name. Names are
  /// stored lower-cased; a name given twice keeps its first mask. Tables are
  /// built once and must outlive every flag set that uses them.
  class FlagNames
  {
  public:
    struct Entry
    {
      Entry() = default;
      Entry(const QByteArray& entryName, uint32_t entryMask) : name(entryName), mask(entryMask) {}
      /// From a name and a flag of an enumeration (or any integer).
      template <typename V>
      Entry(const char* entryName, V flag) : name(entryName), mask(static_cast<uint32_t>(flag))
      {
      }

      QByteArray name;
      uint32_t mask = 0;
    };

    FlagNames() = default;
    FlagNames(std::initializer_list<Entry> entries);

    /// Sorted by name.
    const std::vector<Entry>& entries() const { return entries_; }
    int size() const { return static_cast<int>(entries_.size()); }
    /// The index of the entry with exactly that (lower-case) name, or -1.
    int indexOf(const QByteArray& name) const;
    /// Entry indexes in the order `asString` tries them: more bits first,
    /// table order among equal counts.
    const std::vector<int>& byBitCount() const { return byBitCount_; }

  private:
    void build(const std::vector<Entry>& list);

    std::vector<Entry> entries_;
    std::vector<int> byBitCount_;
  };

  class FlagAlias;

  /// The bit logic of every flag set; `AttributeT<Torvik::FlagsT<E>>` adds the
  /// enumeration's type.
  class AttributeFlagsBase : public Attribute
  {
  public:
    ~AttributeFlagsBase() override;
    AttributeFlagsBase(const AttributeFlagsBase&) = delete;
    AttributeFlagsBase& operator=(const AttributeFlagsBase&) = delete;

    /// Stores `bits` on a stored layer, which then defines every bit.
    /// `CURRENT_LAYER` and `CURRENT_VALUE` are refused with a warning.
    void setBits(uint32_t bits, Layer layer);
    /// The effective bits.
    uint32_t bits() const { return current_; }
    /// The bits a stored layer defines, and its value within them; 0 for
    /// anything else.
    uint32_t layerMask(Layer layer) const;
    uint32_t layerBits(Layer layer) const;

    const FlagNames* names() const { return names_; }
    /// The view of a flag name, or null (no such name, a name of no bits, or
    /// the view was deleted).
    FlagAlias* alias(const QByteArray& name) const;
    /// The views, in table order; deleted ones are null.
    const std::vector<FlagAlias*>& aliases() const { return aliases_; }

    // Attribute
    void clearValue(Layer layer) override;
    /// For a stored layer its bits within its mask; otherwise the current bits.
    int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// The names of the bits on that layer joined by one space; a name that
    /// covers several bits is preferred to the names of the single bits.
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// A uniform list of flag names (keywords); an unknown name is refused.
    bool set(const StyleValue& value, Layer layer = USER) override;
    /// Deprecated: stores the number as bits, with a warning.
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// Every single-flag view first gets 0, then the views of the named flags 1.
    bool handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded) override;
    bool isValueDefinedOnLayer(Layer layer) const override;
    void setAsDefaults() override;
    /// A decimal number or a list of flag names, stored on the user layer; an
    /// unknown name refuses the whole text.
    bool deserialize(const ArchiveElement& element) override;
    /// Payload: a 32-bit integer, stored on the user layer.
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override;
    /// "flags".
    QByteArray type() const override;

  protected:
    AttributeFlagsBase(Node* host, const QByteArray& name, const FlagNames* names, uint32_t defaultBits);

    /// Creates one view of class A per table name that has bits.
    template <typename A>
    void makeAliases()
    {
      if (!names_)
        return;
      for (int i = 0; i < names_->size(); ++i)
      {
        const FlagNames::Entry& entry = names_->entries()[size_t(i)];
        if (entry.mask != 0)
          adoptAlias(i, new A(host(), entry.name, this, entry.mask));
      }
    }

  private:
    friend class FlagAlias;

    static bool isStored(int layer) { return layer >= DEFAULT && layer < LAYER_COUNT; }
    void adoptAlias(int entry, FlagAlias* alias);
    void aliasDeleted(FlagAlias* alias);
    /// The single-flag view of one bit, or null.
    FlagAlias* singleAlias(uint32_t bit) const;
    /// Sets or clears `mask` on a stored layer and adds it to the layer's mask.
    void setFlags(uint32_t mask, bool on, Layer layer);
    void clearFlags(uint32_t mask, Layer layer);
    /// Recomputes the current bits; on a change tells the views whose bits
    /// changed, then the set's own listeners.
    void recompute();
    /// The bits that the words name; false for an unknown word.
    bool bitsOfNames(const QList<QByteArray>& words, uint32_t& out) const;

    /// Effective value: each bit from the highest layer whose mask has it.
    uint32_t current_ = 0;
    uint32_t values_[LAYER_COUNT] = {};
    uint32_t masks_[LAYER_COUNT] = {};
    const FlagNames* names_ = nullptr;
    /// Owned views, in creation order.
    std::vector<FlagAlias*> aliases_;
    /// Per entry of the table: the index of its view in `aliases_`, or -1.
    std::vector<int> aliasOfEntry_;
    /// The delete listener registered on each view.
    std::vector<int32_t> aliasDeleteIds_;
  };

  /// The boolean view of one flag name: true when all its bits are set.
  class FlagAlias : public Attribute
  {
  public:
    FlagAlias(Node* host, const QByteArray& name, AttributeFlagsBase* flags, uint32_t mask);
    ~FlagAlias() override;

    /// The flag set, or null once the set is gone.
    AttributeFlagsBase* flagSet() const { return flags_; }
    uint32_t mask() const { return mask_; }

    // Attribute
    /// Sets (nonzero) or clears the view's bits on a stored layer.
    bool set(int value, Layer layer = USER, ValueUnit unit = UNIT_NONE) override;
    /// One component without a unit: "true", "on", "yes", "false", "off",
    /// "no" in any case, or a number (nonzero is true).
    bool set(const StyleValue& value, Layer layer = USER) override;
    void clearValue(Layer layer) override;
    /// 1 when all of the view's bits are set on that layer, else 0.
    int asInt(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// "true" or "false".
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    bool isValueDefinedOnLayer(Layer layer) const override;
    /// A view of several flags hands the value to the view of each flag.
    bool handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded) override;
    /// The text "true" (all bits set), "false" (none) or empty (some).
    ArchiveElement serialize(Archive& archive) const override;
    /// "true", "on", "yes" set the bits on the user layer, "false", "off",
    /// "no" clear them; the empty text changes nothing; anything else is refused.
    bool deserialize(const ArchiveElement& element) override;
    /// "flag".
    QByteArray type() const override;

  private:
    friend class AttributeFlagsBase;

    /// +1 for a word that sets, 0 for one that clears, -1 for any other.
    static int wordValue(const QByteArray& word);

    AttributeFlagsBase* flags_ = nullptr;
    uint32_t mask_ = 0;
  };

  template <typename E>
  class FlagAliasT : public FlagAlias
  {
  public:
    using FlagAlias::FlagAlias;
    /// The flags that the view shows.
    Torvik::FlagsT<E, unsigned int> flags() const { return Torvik::FlagsT<E, unsigned int>(mask()); }
  };

  /// The flag set of enumeration E.
  template <typename E>
  class AttributeT<Torvik::FlagsT<E, unsigned int>> : public AttributeFlagsBase
  {
  public:
    using Flags = Torvik::FlagsT<E, unsigned int>;

    /// `names` must outlive the attribute. With `createAliases`, every name of
    /// the table that has bits gets a view in `host`, named after it.
    AttributeT(Node* host, const QByteArray& name, const FlagNames& names, Flags defaultValue = Flags(),
               bool createAliases = true)
      : AttributeFlagsBase(host, name, &names, defaultValue.value())
    {
      if (createAliases)
        makeAliases<FlagAliasT<E>>();
    }

    Flags value() const { return Flags(bits()); }
    /// The bits on a stored layer within its mask; the current bits otherwise.
    Flags value(Layer layer) const { return Flags(static_cast<unsigned int>(asInt(nullptr, layer))); }
    void setValue(Flags flags, Layer layer) { setBits(flags.value(), layer); }
    bool testFlag(E flag) const { return value().testFlag(flag); }

    FlagAliasT<E>* flagAlias(const QByteArray& name) const { return static_cast<FlagAliasT<E>*>(alias(name)); }
  };
}
