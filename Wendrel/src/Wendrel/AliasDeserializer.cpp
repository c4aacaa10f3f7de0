#include <Wendrel/AliasDeserializer.hpp>

#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <Attrix/AttributeAlias.hpp>

#include <Torvik/log/Trace.hpp>

#include <exception>

namespace Wendrel
{
  AliasDeserializer::AliasDeserializer(Attrix::AttributeAlias* alias, DeserializerFactory factory,
                                       unsigned int valueSize)
    : m_aliasAttribute(alias), m_deserializerMaker(std::move(factory)), m_valueSize(valueSize)
  {
    watchAlias();
    // Without this the destructor would reach into an alias that is gone.
    m_deleteListenerId = alias->addListener([this] { aliasDeleted(); }, Attrix::Attribute::DELETE_ROLE);
  }

  AliasDeserializer::~AliasDeserializer()
  {
    if (m_target)
      m_target->removeListener(m_targetDeleteListenerId);
    if (!m_aliasAttribute)
      return;
    m_aliasAttribute->removeListener(m_listenerId);
    m_aliasAttribute->removeListener(m_deleteListenerId);
  }

  void AliasDeserializer::watchAlias()
  {
    if (!m_aliasAttribute || m_listenerId != -1)
      return;
    m_listenerId = m_aliasAttribute->addListener([this] { aliasChanged(); }, Attrix::Attribute::CHANGE_ROLE);
  }

  void AliasDeserializer::aliasDeleted()
  {
    m_aliasAttribute = nullptr;
    m_listenerId = -1;
    m_deleteListenerId = -1;
  }

  void AliasDeserializer::targetDeleted()
  {
    Attrix::Attribute* const deleted = m_target;
    // The real deserializer holds a pointer to the attribute being deleted:
    // it must never run again.
    m_targetDeserializer = Deserializer();
    m_target = nullptr;
    m_targetDeleteListenerId = -1;
    const QByteArray name = m_aliasAttribute ? m_aliasAttribute->name() : QByteArray();
    Torvik::Trace::info("AliasDeserializer::targetDeleted # the target of '%s' was deleted; values are cached until "
                        "the alias has a target again",
                        name.constData());
    if (!m_aliasAttribute)
      return;
    watchAlias();
    // The alias may already lead to another attribute (an alias in its chain
    // was pointed elsewhere before); the one being deleted is not taken.
    Attrix::Attribute* next = resolveAlias(m_aliasAttribute);
    if (next && next != deleted)
      bind(next);
  }

  void AliasDeserializer::read(BundleReaderCore& reader)
  {
    if (m_targetDeserializer)
    {
      m_targetDeserializer(reader);
      return;
    }
    const QByteArray name = m_aliasAttribute ? m_aliasAttribute->name() : QByteArray();
    Torvik::Trace::info("AliasDeserializer for '%s' called but alias does not have a target. Will cache the value",
                        name.constData());
    m_cachedValue.clear();
    BundleCore cache;
    BundleWriterCore writer(cache);
    if (m_valueSize != 0)
    {
      writer.writeData(reader.read(m_valueSize), m_valueSize);
    }
    else
    {
      // Every variable-size form starts with the count of the bytes that follow.
      const uint32_t length = reader.readValue<uint32_t>();
      const char* data = reader.read(length);
      writer.writeValue(length);
      writer.writeData(data, length);
    }
    m_cachedValue = cache.packet();
  }

  void AliasDeserializer::aliasChanged()
  {
    if (!m_aliasAttribute || m_target)
      return;
    if (Attrix::Attribute* target = resolveAlias(m_aliasAttribute))
      bind(target);
  }

  void AliasDeserializer::bind(Attrix::Attribute* target)
  {
    m_targetDeserializer = m_deserializerMaker(target);
    m_target = target;
    m_targetDeleteListenerId = target->addListener([this] { targetDeleted(); }, Attrix::Attribute::DELETE_ROLE);
    m_aliasAttribute->removeListener(m_listenerId);
    m_listenerId = -1;
    const QByteArray name = m_aliasAttribute->name();
    Torvik::Trace::info(
      "AliasDeserializer for '%s' found a target. Switching to normal deserializer. Have cached value: %s",
      name.constData(), m_cachedValue.isEmpty() ? "no" : "yes");
    if (!m_targetDeserializer)
    {
      // The target's class does not take values of the announced type: the
      // kept value cannot be applied, and later values are consumed unused.
      Torvik::Trace::error("AliasDeserializer::aliasChanged # the target of '%s' does not take values of the "
                           "announced type; its values are dropped",
                           name.constData());
      m_cachedValue.clear();
      const unsigned int size = m_valueSize;
      m_targetDeserializer = [size](BundleReaderCore& reader) {
        if (size != 0)
          reader.read(size);
        else
          reader.read(reader.readValue<uint32_t>());
      };
      return;
    }
    if (m_cachedValue.isEmpty())
      return;
    const QByteArray cached = m_cachedValue;
    m_cachedValue.clear();
    BundleReaderCore cacheReader(cached);
    // This runs inside the alias's change notification: a failure must not
    // travel through the notifying code.
    try
    {
      m_targetDeserializer(cacheReader);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::error("AliasDeserializer::aliasChanged # could not apply the cached value of '%s': %s",
                           name.constData(), e.what());
    }
  }

  void FunctorWrap::operator()(BundleReaderCore& reader) const
  {
    if (!m_deserializer)
    {
      Torvik::Trace::error("FunctorWrap::operator() # have no functor");
      return;
    }
    m_deserializer->read(reader);
  }
}
