// Attrix/AttributeFlags.cpp - flag sets, their name tables and per-flag views.
#include <Attrix/AttributeFlags.hpp>

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArrayMap.hpp>
#include <Attrix/StyleValue.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <bit>

namespace Attrix
{
  namespace
  {
    void putExpanded(ArrayMap<Attribute*, StyleValue>& expanded, Attribute* attribute, const StyleValue& value)
    {
      auto it = expanded.find(attribute);
      if (it != expanded.end())
        it->second = value;
      else
        expanded.append(attribute, value);
    }

    QList<QByteArray> lowerWords(const QString& text)
    {
      static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
      QList<QByteArray> words;
      for (const QString& word : text.split(whiteSpace, Qt::SkipEmptyParts))
        words << word.toLatin1().toLower();
      return words;
    }
  }

  // FlagNames

  FlagNames::FlagNames(std::initializer_list<Entry> entries) { build(std::vector<Entry>(entries)); }

  void FlagNames::build(const std::vector<Entry>& list)
  {
    // Table order is the order given, without repeated names; the first
    // mask of a name wins.
    for (const Entry& entry : list)
    {
      const QByteArray name = entry.name.toLower();
      auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                 [](const Entry& e, const QByteArray& n) { return e.name < n; });
      if (it != entries_.end() && it->name == name)
        continue;
      entries_.insert(it, Entry{name, entry.mask});
    }
    byBitCount_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i)
      byBitCount_[i] = int(i);
    // Most bits first; among equals the table order (a stable order without
    // std::stable_sort, whose temporary buffer clang flags as deprecated).
    std::sort(byBitCount_.begin(), byBitCount_.end(), [this](int a, int b) {
      const int bitsA = std::popcount(entries_[size_t(a)].mask);
      const int bitsB = std::popcount(entries_[size_t(b)].mask);
      return bitsA != bitsB ? bitsA > bitsB : a < b;
    });
  }

  int FlagNames::indexOf(const QByteArray& name) const
  {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const Entry& e, const QByteArray& n) { return e.name < n; });
    if (it == entries_.end() || it->name != name)
      return -1;
    return int(it - entries_.begin());
  }

  // AttributeFlagsBase

  AttributeFlagsBase::AttributeFlagsBase(Node* host, const QByteArray& name, const FlagNames* names,
                                         uint32_t defaultBits)
    : Attribute(host, name), current_(defaultBits), names_(names)
  {
    values_[DEFAULT] = defaultBits;
    masks_[DEFAULT] = ~0u;
    if (names_)
      aliasOfEntry_.assign(size_t(names_->size()), -1);
  }

  AttributeFlagsBase::~AttributeFlagsBase()
  {
    for (size_t i = 0; i < aliases_.size(); ++i)
    {
      FlagAlias* alias = aliases_[i];
      if (!alias)
        continue;
      alias->removeListener(aliasDeleteIds_[i]);
      alias->flags_ = nullptr;
      aliases_[i] = nullptr;
      delete alias;
    }
  }

  void AttributeFlagsBase::adoptAlias(int entry, FlagAlias* alias)
  {
    const int index = int(aliases_.size());
    aliases_.push_back(alias);
    aliasOfEntry_[size_t(entry)] = index;
    aliasDeleteIds_.push_back(alias->addListener([this, alias] { aliasDeleted(alias); }, DELETE_ROLE));
  }

  void AttributeFlagsBase::aliasDeleted(FlagAlias* alias)
  {
    // A view deleted by someone else (its host, for example): forget it.
    auto it = std::find(aliases_.begin(), aliases_.end(), alias);
    if (it == aliases_.end())
      return;
    *it = nullptr;
    aliasDeleteIds_[size_t(it - aliases_.begin())] = -1;
  }

  FlagAlias* AttributeFlagsBase::alias(const QByteArray& name) const
  {
    if (!names_)
      return nullptr;
    const int entry = names_->indexOf(name);
    if (entry < 0 || aliasOfEntry_[size_t(entry)] < 0)
      return nullptr;
    return aliases_[size_t(aliasOfEntry_[size_t(entry)])];
  }

  FlagAlias* AttributeFlagsBase::singleAlias(uint32_t bit) const
  {
    for (FlagAlias* alias : aliases_)
      if (alias && alias->mask_ == bit)
        return alias;
    return nullptr;
  }

  uint32_t AttributeFlagsBase::layerMask(Layer layer) const { return isStored(layer) ? masks_[layer] : 0; }

  uint32_t AttributeFlagsBase::layerBits(Layer layer) const
  {
    return isStored(layer) ? values_[layer] & masks_[layer] : 0;
  }

  void AttributeFlagsBase::recompute()
  {
    uint32_t bits = 0;
    uint32_t open = ~0u;
    for (int layer = LAYER_COUNT - 1; layer >= 0; --layer)
    {
      const uint32_t taken = masks_[layer] & open;
      bits |= values_[layer] & taken;
      open &= ~taken;
    }
    const uint32_t changed = bits ^ current_;
    current_ = bits;
    if (changed == 0)
      return;
    // Snapshot: a listener may delete a view while the others are told.
    const std::vector<FlagAlias*> views = aliases_;
    for (FlagAlias* alias : views)
      if (alias && (alias->mask_ & changed) && std::find(aliases_.begin(), aliases_.end(), alias) != aliases_.end())
        alias->emitChange();
    emitChange();
  }

  void AttributeFlagsBase::setBits(uint32_t bits, Layer layer)
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
    {
      Torvik::Trace::warning("AttributeFlag::setValue # CURRENT_LAYER / CURRENT_VALUE not supported");
      return;
    }
    if (!isStored(layer))
    {
      Torvik::Trace::error("AttributeFlag::setValue # %s: invalid layer %d", name().constData(), int(layer));
      return;
    }
    masks_[layer] = ~0u;
    values_[layer] = bits;
    recompute();
  }

  void AttributeFlagsBase::setFlags(uint32_t mask, bool on, Layer layer)
  {
    values_[layer] = on ? (values_[layer] | mask) : (values_[layer] & ~mask);
    masks_[layer] |= mask;
    recompute();
  }

  void AttributeFlagsBase::clearFlags(uint32_t mask, Layer layer)
  {
    masks_[layer] &= ~mask;
    recompute();
  }

  void AttributeFlagsBase::clearValue(Layer layer)
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
    {
      Torvik::Trace::warning("AttributeFlag::clearValue # CURRENT_LAYER / CURRENT_VALUE not supported");
      return;
    }
    if (!isStored(layer))
    {
      Torvik::Trace::error("AttributeFlag::clearValue # %s: invalid layer %d", name().constData(), int(layer));
      return;
    }
    masks_[layer] = 0;
    recompute();
  }

  int AttributeFlagsBase::asInt(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    if (isStored(layer))
      return static_cast<int>(layerBits(layer));
    return static_cast<int>(current_);
  }

  QString AttributeFlagsBase::asString(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    if (!names_)
      return QString();
    const uint32_t bits = static_cast<uint32_t>(asInt(nullptr, layer));
    uint32_t open = bits;
    QList<QByteArray> parts;
    for (int index : names_->byBitCount())
    {
      const FlagNames::Entry& entry = names_->entries()[size_t(index)];
      // Candidates lie wholly within the bits; each one taken must lie
      // wholly within the bits still unnamed.
      if ((entry.mask & ~bits) != 0 || (entry.mask & ~open) != 0)
        continue;
      if (entry.mask == 0 && !parts.isEmpty())
        continue;
      parts << entry.name;
      open &= ~entry.mask;
      if (open == 0)
        break;
    }
    return QString::fromLatin1(parts.join(' '));
  }

  bool AttributeFlagsBase::bitsOfNames(const QList<QByteArray>& words, uint32_t& out) const
  {
    uint32_t bits = 0;
    for (const QByteArray& word : words)
    {
      const int index = names_ ? names_->indexOf(word) : -1;
      if (index < 0)
        return false;
      bits |= names_->entries()[size_t(index)].mask;
    }
    out = bits;
    return true;
  }

  bool AttributeFlagsBase::set(const StyleValue& value, Layer layer)
  {
    if (!value.isUniform() || value.isEmpty() || !value[0].canConvert(StyleValue::TYPE_KEYWORD))
      return false;
    QList<QByteArray> words;
    for (const StyleValue::Component& component : value.components())
    {
      if (!component.canConvert(StyleValue::TYPE_KEYWORD))
        return false;
      words << component.asKeyword().toLower();
    }
    uint32_t bits = 0;
    if (!bitsOfNames(words, bits))
      return false;
    // setBits refuses (with its warning) everything but a stored layer.
    setBits(bits, layer);
    return isStored(layer);
  }

  bool AttributeFlagsBase::set(int value, Layer layer, ValueUnit)
  {
    Torvik::Trace::warning("AttributeFlagsT::set # using deprecated functionality, do not set flags with numbers");
    setBits(static_cast<uint32_t>(value), layer);
    return isStored(layer);
  }

  bool AttributeFlagsBase::handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded)
  {
    if (!names_)
      return false;
    for (FlagAlias* alias : aliases_)
      if (alias && std::popcount(alias->mask_) == 1)
        putExpanded(expanded, alias, StyleValue(0));
    for (const StyleValue::Component& component : value.components())
    {
      if (!component.canConvert(StyleValue::TYPE_KEYWORD))
        return false;
      const int index = names_->indexOf(component.asKeyword().toLower());
      if (index < 0)
        return false;
      const uint32_t mask = names_->entries()[size_t(index)].mask;
      for (uint32_t bit = 1; bit != 0; bit <<= 1)
      {
        if (!(mask & bit))
          continue;
        if (FlagAlias* single = singleAlias(bit))
          putExpanded(expanded, single, StyleValue(1));
      }
    }
    return true;
  }

  bool AttributeFlagsBase::isValueDefinedOnLayer(Layer layer) const
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
      return true;
    return isStored(layer) && masks_[layer] != 0;
  }

  void AttributeFlagsBase::setAsDefaults()
  {
    const uint32_t userMask = masks_[USER];
    if (userMask == 0)
      return;
    values_[DEFAULT] = (values_[USER] & userMask) | (values_[DEFAULT] & masks_[DEFAULT] & ~userMask);
    masks_[DEFAULT] = ~0u;
    masks_[USER] = 0;
    recompute();
  }

  bool AttributeFlagsBase::deserialize(const ArchiveElement& element)
  {
    const QString text = element.get();
    bool isNumber = false;
    const qlonglong number = text.trimmed().toLongLong(&isNumber, 10);
    uint32_t bits = static_cast<uint32_t>(number);
    if (!isNumber && !bitsOfNames(lowerWords(text), bits))
      return false;
    setBits(bits, USER);
    return true;
  }

  void AttributeFlagsBase::eventProcess(const QByteArray&, Torvik::BinaryData& data)
  {
    bool ok = false;
    const int32_t value = data.readInt32(&ok);
    if (ok)
      setBits(static_cast<uint32_t>(value), USER);
  }

  QByteArray AttributeFlagsBase::type() const { return QByteArrayLiteral("flags"); }

  // FlagAlias

  FlagAlias::FlagAlias(Node* host, const QByteArray& name, AttributeFlagsBase* flags, uint32_t mask)
    : Attribute(host, name), flags_(flags), mask_(mask)
  {
  }

  FlagAlias::~FlagAlias() = default;

  int FlagAlias::wordValue(const QByteArray& word)
  {
    if (word == "true" || word == "on" || word == "yes")
      return 1;
    if (word == "false" || word == "off" || word == "no")
      return 0;
    return -1;
  }

  bool FlagAlias::set(int value, Layer layer, ValueUnit)
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
    {
      Torvik::Trace::warning("AttributeFlag::setFlags # CURRENT_LAYER / CURRENT_VALUE not supported");
      return false;
    }
    if (!flags_ || !AttributeFlagsBase::isStored(layer))
      return false;
    flags_->setFlags(mask_, value != 0, layer);
    return true;
  }

  bool FlagAlias::set(const StyleValue& value, Layer layer)
  {
    if (value.size() != 1 || value.unit(0) != UNIT_NONE)
      return false;
    const StyleValue::Component& component = value[0];
    // The flag set's shorthand hands its views the numbers 0 and 1.
    if (component.isNumber())
      return set(component.asFloat() != 0.0f ? 1 : 0, layer);
    if (!component.canConvert(StyleValue::TYPE_KEYWORD))
      return false;
    const int on = wordValue(component.asKeyword().toLower());
    if (on < 0)
      return false;
    return set(on, layer);
  }

  void FlagAlias::clearValue(Layer layer)
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
    {
      Torvik::Trace::warning("AttributeFlag::clearFlags # CURRENT_LAYER / CURRENT_VALUE not supported");
      return;
    }
    if (flags_ && AttributeFlagsBase::isStored(layer))
      flags_->clearFlags(mask_, layer);
  }

  int FlagAlias::asInt(bool* ok, Layer layer) const
  {
    if (ok)
      *ok = true;
    if (!flags_)
      return 0;
    const uint32_t bits = static_cast<uint32_t>(flags_->asInt(nullptr, layer));
    return (bits & mask_) == mask_ ? 1 : 0;
  }

  QString FlagAlias::asString(bool* ok, Layer layer) const
  {
    return asInt(ok, layer) ? QStringLiteral("true") : QStringLiteral("false");
  }

  bool FlagAlias::isValueDefinedOnLayer(Layer layer) const
  {
    if (layer == CURRENT_LAYER || layer == CURRENT_VALUE)
      return true;
    return flags_ && (flags_->layerMask(layer) & mask_) == mask_;
  }

  bool FlagAlias::handleShorthand(const StyleValue& value, ArrayMap<Attribute*, StyleValue>& expanded)
  {
    if (!flags_ || std::popcount(mask_) <= 1)
      return false;
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
      if ((mask_ & bit))
        if (FlagAlias* single = flags_->singleAlias(bit))
          putExpanded(expanded, single, value);
    return true;
  }

  ArchiveElement FlagAlias::serialize(Archive& archive) const
  {
    Layer layer;
    if (!flags_ || !layerForSerialization(archive.options(), layer))
      return ArchiveElement();
    ArchiveElement element =
      archive.createElement(name().isEmpty() ? QStringLiteral("FlagAlias") : QString::fromLatin1(name()));
    if (element.isNull())
      return element;
    const uint32_t bits = static_cast<uint32_t>(flags_->asInt(nullptr, layer)) & mask_;
    if (bits == mask_)
      element.set(QStringLiteral("true"));
    else if (bits == 0)
      element.set(QStringLiteral("false"));
    else
      element.set(QString());
    return element;
  }

  bool FlagAlias::deserialize(const ArchiveElement& element)
  {
    const QByteArray text = element.get().trimmed().toLatin1();
    if (text.isEmpty())
      return true;
    const int on = wordValue(text);
    if (on < 0 || !flags_)
      return false;
    flags_->setFlags(mask_, on == 1, USER);
    return true;
  }

  QByteArray FlagAlias::type() const { return QByteArrayLiteral("flag"); }
}
