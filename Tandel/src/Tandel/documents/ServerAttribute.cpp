// Tandel/documents/ServerAttribute.cpp - the base of the server attributes, the simple
// attribute and the hook bases.
#include <Tandel/documents/ServerAttribute.hpp>

#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeOperator.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeOperator.hpp>

#include <Attrix/AttributeAsset.hpp>
#include <Attrix/AttributeT.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QVariant>

#include <atomic>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // The first id handed out is 2.
    std::atomic<uint64_t> s_nextId{2};
    // Attributes alive in the whole process: the base constructor adds one and the destructor
    // takes it off.
    std::atomic<uint32_t> s_attributeCount{0};
    // Limits for the whole process. They are atomic so that they can be changed while other
    // threads read them; relaxed order is enough because no other data is published through them.
    std::atomic<uint32_t> s_maxValueBytes{ServerAttribute::DefaultMaxValueBytes};
    std::atomic<uint32_t> s_maxVectorElements{ServerAttribute::DefaultMaxVectorElements};
  } // namespace

  uint32_t ServerAttribute::maxValueBytes() { return s_maxValueBytes.load(std::memory_order_relaxed); }

  // Applies to values set from then on; values already held are not checked again.
  void ServerAttribute::setMaxValueBytes(uint32_t bytes) { s_maxValueBytes.store(bytes, std::memory_order_relaxed); }

  uint32_t ServerAttribute::maxVectorElements() { return s_maxVectorElements.load(std::memory_order_relaxed); }

  void ServerAttribute::setMaxVectorElements(uint32_t count)
  {
    s_maxVectorElements.store(count, std::memory_order_relaxed);
  }

  // The hooks do nothing by default, so an operator overrides only those it needs.
  ServerAttributeOperator::~ServerAttributeOperator() = default;
  void ServerAttributeOperator::addedToAttribute(std::shared_ptr<ServerAttribute>) {}
  void ServerAttributeOperator::valueSetSimple(ServerAttributeSimple&) {}

  ServerNodeOperator::~ServerNodeOperator() = default;
  void ServerNodeOperator::addedToNode(std::shared_ptr<ServerNode>) {}
  void ServerNodeOperator::childAttributeAdded(std::shared_ptr<ServerAttribute>) {}
  void ServerNodeOperator::childNodeAdded(std::shared_ptr<ServerNode>) {}
  void ServerNodeOperator::childNodeRemoved(std::shared_ptr<ServerNode>) {}

  // A client id of 0 means that nobody holds the lock. From free, client 5 gets it and may ask
  // again with success, while client 7 is refused until the id is back at 0.
  bool ServerDataLock::lockToClient(uint32_t id)
  {
    if (clientId != 0 && clientId != id)
      return false;
    clientId = id;
    return true;
  }

  // The document cannot get a shared pointer to the attribute from here, as no shared pointer owns
  // it yet during construction.
  ServerAttribute::ServerAttribute(ServerDocument* document, const QByteArray& name, uint32_t type)
    : m_id(generateId()), m_name(name), m_type(type)
  {
    setDocument(document);
    ++s_attributeCount;
  }

  ServerAttribute::~ServerAttribute() { --s_attributeCount; }

  // Null unless a subclass overrides it, which lets callers tell the kinds apart without a cast.
  ServerAttributeSimple* ServerAttribute::asSimpleAttribute() { return nullptr; }

  ServerAttributeVectorContainer* ServerAttribute::asVectorContainerAttribute() { return nullptr; }

  // A document owned by a shared pointer is checked for being alive, and null is returned once it
  // is gone. For one that was not so owned when it was set there is nothing to check: the plain
  // pointer is returned, so that document must outlive the attribute or be replaced through
  // `setDocument`.
  ServerDocument* ServerAttribute::document() const
  {
    if (m_documentShared && m_documentLife.expired())
      return nullptr;
    return m_document;
  }

  void ServerAttribute::setDocument(ServerDocument* document)
  {
    m_document = document;
    m_documentLife = document ? document->weak_from_this() : std::weak_ptr<ServerDocument>();
    // Noted now because later an expired weak pointer could mean either a document that has died
    // or one that was never shared. `weak_from_this` is also empty while the document's own
    // constructor runs.
    m_documentShared = !m_documentLife.expired();
  }

  // The attribute must already be owned by a shared pointer, else `shared_from_this` throws, so
  // this cannot be called from a constructor. `op` must not be null. It is in the list before its
  // hook runs.
  void ServerAttribute::addOperator(std::shared_ptr<ServerAttributeOperator> op)
  {
    m_operators.push_back(op);
    op->addedToAttribute(shared_from_this());
  }

  bool ServerAttribute::lockToClient(uint32_t clientId)
  {
    if (!m_lock.lockToClient(clientId))
      return false;
    // The document is told on every success, including when the holder locks again.
    if (ServerDocument* doc = document())
      doc->attributeLocked(shared_from_this());
    return true;
  }

  // Works only on an attribute that has a host, and only for the client holding the lock.
  bool ServerAttribute::unlockFromClient(uint32_t clientId)
  {
    if (!m_host)
      return false;
    if (m_lock.clientId != clientId)
    {
      Torvik::Trace::warning("ServerAttribute::unlockFromClient # Client trying to unlock (%u) isn't the one holding "
                             "the lock (%u), attr %s",
                             clientId, m_lock.clientId, m_name.constData());
      return false;
    }
    // Cleared before the document is told, so that whatever reacts to the call finds the attribute
    // free.
    m_lock.clientId = 0;
    if (ServerDocument* doc = document())
      doc->attributeUnLocked(shared_from_this());
    return true;
  }

  // Relaxed order is enough: the ids only have to differ, and the atomic add ensures that across
  // threads.
  uint64_t ServerAttribute::generateId() { return s_nextId.fetch_add(1, std::memory_order_relaxed); }

  uint32_t ServerAttribute::totalAttributeCount() { return s_attributeCount.load(); }

  // Simple attributes

  namespace
  {
    // Without a document the decoder is empty; `isValid` and `asVariant` test for that before
    // using it.
    Wendrel::VariantDeserializer decoderFor(ServerDocument* document, uint32_t type)
    {
      return document ? document->typeRegistry().createVariantDeserializer(type) : Wendrel::VariantDeserializer();
    }
  } // namespace

  // The value is not marked as set, so `value()` gives nothing until one is set.
  ServerAttributeSimple::ServerAttributeSimple(ServerDocument* document, const QByteArray& name, uint32_t type)
    : ServerAttribute(document, name, type), m_decoder(decoderFor(document, type))
  {
  }

  // Marks the value as set without calling hooks, the document or storage: nothing is attached to
  // the attribute yet.
  ServerAttributeSimple::ServerAttributeSimple(ServerDocument* document, const QByteArray& name,
                                               const QByteArray& serializedValue, uint32_t type)
    : ServerAttribute(document, name, type), m_value(serializedValue), m_decoder(decoderFor(document, type))
  {
    markValueSet();
  }

  ServerAttributeSimple::~ServerAttributeSimple()
  {
    // A plain pointer is passed because a shared one can no longer be made during destruction.
    // `document()` gives null if a shared document went first, and the call is then skipped.
    if (ServerDocument* doc = document())
      doc->attributeDeleted(this);
  }

  ServerAttributeSimple* ServerAttributeSimple::asSimpleAttribute() { return this; }

  // Takes the value in a fixed order: checks, the new bytes, the hooks, the document, then
  // storage. False means that the value was refused and nothing changed.
  bool ServerAttributeSimple::setSerializedValue(const QByteArray& value, uint32_t clientId)
  {
    // Comes before the lock test, so a client that sends the value already held gets true even
    // while another holds the lock, and no hook, document or storage call is made.
    if (value == m_value)
      return true;
    if (lockedByOther(clientId))
      return false;
    // A value of exactly the limit is accepted. The size is compared as 64 bits so that a large
    // one is not cut down first.
    if (uint64_t(value.size()) > maxValueBytes())
    {
      Torvik::Trace::error("ServerAttributeSimple::setSerializedValue # %s: %lld bytes exceed the limit of %u, refused",
                           name().constData(), static_cast<long long>(value.size()), maxValueBytes());
      return false;
    }
    m_value = value;
    markValueSet();
    // A hook may change other attributes; its changes go out and are stored first.
    const auto hooks = operators();
    // Runs over a copy of the list, so a hook may add an operator without upsetting the loop; the
    // added one is first called at the next change.
    for (const auto& op : hooks)
      op->valueSetSimple(*this);
    // On a node that is not attached the value is kept and the hooks have run, but neither the
    // document nor storage hears of it.
    ServerNode* node = host();
    if (!node || !node->isAttached())
      return true;
    auto self = std::static_pointer_cast<ServerAttributeSimple>(shared_from_this());
    if (ServerDocument* doc = document())
      doc->attributeChanged(self);
    // The result is dropped on purpose: true from this method says that the value was taken, not
    // that it was stored.
    if (const auto storage = node->persistentStorageFor(*this))
      (void)storage->setAttributeSimple(*this);
    return true;
  }

  // Serializes `source` with the document's registry and passes the bytes on to
  // `setSerializedValue`, whose lock and size rules apply. A null document is only logged, while a
  // missing serializer or another type throws.
  void ServerAttributeSimple::setValueFromAttr(Attrix::Attribute& source, uint32_t clientId)
  {
    ServerDocument* doc = document();
    if (!doc)
    {
      Torvik::Trace::error("ServerAttributeSimple::setValueFromAttr # null document");
      return;
    }
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = doc->typeRegistry().createSerializer(&source, typeId, valueSize);
    if (!serializer)
      throw std::bad_function_call();
    // Checked before anything is written, so bytes of another type do not replace the value.
    if (typeId != type())
      throw std::invalid_argument("ServerAttributeSimple::setValueFromAttr # wrong attribute type");
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    serializer(writer);
    setSerializedValue(bundle.packet(), clientId);
  }

  // The way back from `setValueFromAttr`: the registry's reader is bound to `target` and fills it
  // from the stored bytes.
  void ServerAttributeSimple::valueToAttr(Attrix::Attribute& target) const
  {
    ServerDocument* doc = document();
    if (!doc)
      throw std::logic_error("ServerAttributeSimple::valueToAttr # null document");
    const Wendrel::Deserializer reader = doc->typeRegistry().createDeserializer(type(), &target);
    if (!reader)
      throw std::invalid_argument("ServerAttributeSimple::valueToAttr # wrong attribute type");
    Wendrel::BundleReaderCore in(m_value);
    reader(in);
  }

  bool ServerAttributeSimple::isValid() const { return isValid(m_value); }

  // Tries a full decode and drops the result. The held value is not touched, so bytes can be
  // checked before they are set.
  bool ServerAttributeSimple::isValid(const QByteArray& bytes) const
  {
    if (!m_decoder)
      return false;
    try
    {
      Wendrel::BundleReaderCore in(bytes);
      (void)m_decoder(in);
      return true;
    }
    catch (const std::exception&)
    {
      return false;
    }
  }

  // Unlike `isValid`, this lets an exception from the decoder through to the caller.
  QVariant ServerAttributeSimple::asVariant() const
  {
    if (!m_decoder)
    {
      Torvik::Trace::error("ServerAttributeSimple::asVariant # Lacking serializer for %s", name().constData());
      return QVariant();
    }
    Wendrel::BundleReaderCore in(m_value);
    return m_decoder(in);
  }

  namespace
  {
    // Has no general definition, so a `value<T>()` for a type without its own version below does
    // not build.
    template <typename T>
    bool typeFits(uint32_t type);
    template <>
    bool typeFits<QString>(uint32_t type)
    {
      // An asset reference is also read as a string, though it needs its own attribute class to
      // decode (see `value`).
      return type == Wendrel::WireTypeId::Text || type == ServerAttribute::AssetType;
    }
    template <>
    bool typeFits<int>(uint32_t type)
    {
      return type == Wendrel::WireTypeId::Int32 || type == Wendrel::WireTypeId::Enum;
    }
    template <>
    bool typeFits<int64_t>(uint32_t type)
    {
      return type == Wendrel::WireTypeId::Int64;
    }
    template <>
    bool typeFits<bool>(uint32_t type)
    {
      return type == Wendrel::WireTypeId::Bool;
    }
  } // namespace

  // Gives nothing, rather than throwing, for a value never set, a `T` that does not fit the wire
  // type, a missing document or bytes that do not decode.
  template <typename T>
  std::optional<T> ServerAttributeSimple::value() const
  {
    if (!valueHasBeenSet() || !typeFits<T>(type()) || !document())
      return std::nullopt;
    // An asset reference decodes only into the registry's asset attribute
    // (a text attribute of its own type).
    std::unique_ptr<Attrix::AttributeT<T>> asset;
    // Must be decided at compile time: an asset attribute is a text attribute, so the assignment
    // would not compile for the other types.
    if constexpr (std::is_same_v<T, QString>)
    {
      if (type() == AssetType)
        asset = std::make_unique<Attrix::AttributeAsset>();
    }
    Attrix::AttributeT<T> plain;
    // Both candidates live until the function returns, so the reference stays valid for the return
    // below.
    Attrix::AttributeT<T>& target = asset ? *asset : plain;
    try
    {
      valueToAttr(target);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::warning("ServerAttributeSimple::value # %s does not decode: %s", name().constData(), e.what());
      return std::nullopt;
    }
    return target.value();
  }

  // The template is defined in this source file, so other files can use only the types listed
  // here. A new type needs a line here and a `typeFits` of its own.
  template std::optional<QString> ServerAttributeSimple::value<QString>() const;
  template std::optional<int> ServerAttributeSimple::value<int>() const;
  template std::optional<int64_t> ServerAttributeSimple::value<int64_t>() const;
  template std::optional<bool> ServerAttributeSimple::value<bool>() const;

  // The type id comes from the registry's serializer for `value`, not from the caller, so type and
  // bytes agree. Throws on a null document or when the registry has no serializer.
  std::shared_ptr<ServerAttributeSimple>
  ServerAttributeSimple::createAttr(ServerDocument* document, const QByteArray& name, Attrix::Attribute& value)
  {
    if (!document)
      throw std::invalid_argument("ServerAttributeSimple::createAttr # null document");
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = document->typeRegistry().createSerializer(&value, typeId, valueSize);
    if (!serializer)
      throw std::bad_function_call();
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    serializer(writer);
    // Made as a shared pointer because setting, locking and adding operators rely on
    // `shared_from_this`.
    return std::make_shared<ServerAttributeSimple>(document, name, bundle.packet(), typeId);
  }
} // namespace Tandel
