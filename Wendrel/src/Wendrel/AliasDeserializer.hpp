// Wendrel/AliasDeserializer.hpp - the deserializer the type registry hands out
// for an alias attribute whose chain of targets ends without an attribute.
//
// While the alias has no target, every value read is kept (only the last one,
// in its wire form). A change listener on the alias waits for a target; on the
// first change after which the alias resolves to an attribute, the real
// deserializer is made for that target, the kept value is applied to it and
// the listener goes. From then on values go straight to the target found,
// also when the alias is later pointed elsewhere.
//
// The target is watched as well: when it is deleted, the real deserializer is
// dropped (it points at the deleted attribute) and the deserializer waits
// again, caching values until the alias resolves to an attribute once more.
//
// Nothing locks: the alias's change notifications and the reads must come from
// the thread that owns the alias.
#pragma once

#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Attrix
{
  class AttributeAlias;
}

namespace Wendrel
{
  class AliasDeserializer
  {
  public:
    /// Registers the change listener on `alias`.
    AliasDeserializer(Attrix::AttributeAlias* alias, DeserializerFactory factory, unsigned int valueSize);
    /// Removes its listeners from the alias (if the alias still exists).
    ~AliasDeserializer();
    AliasDeserializer(const AliasDeserializer&) = delete;
    AliasDeserializer& operator=(const AliasDeserializer&) = delete;

    /// Reads one value: into the target when one is known, otherwise into the
    /// cache.
    void read(BundleReaderCore& reader);

    /// The wire bytes of the value kept while there is no target; empty when
    /// none is kept.
    const QByteArray& cachedValue() const { return m_cachedValue; }
    /// Whether a target has been found.
    bool hasTarget() const { return static_cast<bool>(m_targetDeserializer); }

  private:
    void aliasChanged();
    void aliasDeleted();
    void targetDeleted();
    /// Makes the real deserializer for `target`, watches `target`, stops
    /// waiting for alias changes and replays the cached value.
    void bind(Attrix::Attribute* target);
    /// Registers the change listener on the alias unless it is registered.
    void watchAlias();

    /// The alias the deserializer was made for (not owned); null once it is gone.
    Attrix::AttributeAlias* m_aliasAttribute;
    /// A copy of the type id's deserializer factory.
    DeserializerFactory m_deserializerMaker;
    /// The type id's fixed value size; 0 for a length-prefixed value.
    unsigned int m_valueSize;
    /// The real deserializer while the alias has a target.
    Deserializer m_targetDeserializer;
    /// The attribute the real deserializer writes into (not owned); null
    /// while waiting and once it is deleted.
    Attrix::Attribute* m_target = nullptr;
    int m_listenerId = -1;
    int m_deleteListenerId = -1;
    int m_targetDeleteListenerId = -1;
    QByteArray m_cachedValue;
  };

  /// The callable inside the deserializer for an alias without target; its
  /// copies share one AliasDeserializer.
  class FunctorWrap
  {
  public:
    explicit FunctorWrap(std::shared_ptr<AliasDeserializer> deserializer) : m_deserializer(std::move(deserializer)) {}
    FunctorWrap(const FunctorWrap&) = default;
    FunctorWrap& operator=(const FunctorWrap&) = default;
    /// The moved-from wrap holds no deserializer.
    FunctorWrap(FunctorWrap&& other) noexcept : m_deserializer(std::move(other.m_deserializer)) {}
    FunctorWrap& operator=(FunctorWrap&& other) noexcept
    {
      m_deserializer = std::move(other.m_deserializer);
      return *this;
    }

    /// Reads one value; without a deserializer it logs "FunctorWrap::
    /// operator() # have no functor" and reads nothing.
    void operator()(BundleReaderCore& reader) const;

    const std::shared_ptr<AliasDeserializer>& deserializer() const { return m_deserializer; }

  private:
    std::shared_ptr<AliasDeserializer> m_deserializer;
  };
}
