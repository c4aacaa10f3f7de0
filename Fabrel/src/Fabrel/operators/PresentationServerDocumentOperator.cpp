// Fabrel/operators/PresentationServerDocumentOperator.cpp - slides follow the nodes
// they show.
#include <Fabrel/operators/PresentationServerDocumentOperator.hpp>

#include <QtCore/QString>
#include <Tandel/base/EngineUtils.hpp>

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Attrix/AttributeT.hpp>

#include <Async/Executor.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QVariant>

#include <algorithm>
#include <vector>

namespace Fabrel
{
  namespace
  {
    using Tandel::ServerNode;
    using NodePtr = std::shared_ptr<ServerNode>;

    // The root's child is looked up by ContainerId as its name, while presentations and slides
    // below it are recognised by type name alone, so their own names are free. From the container
    // the operator walks down to each slide's "content-id", resolves it to a node and records the
    // pair; later deletions and new guids are matched against those records.
    const QByteArray ContainerId = QByteArrayLiteral("presentations");
    const QByteArray ContainerType = QByteArrayLiteral("tessary_presentation_container");
    const QByteArray PresentationType = QByteArrayLiteral("tessary_presentation");
    const QByteArray SlideType = QByteArrayLiteral("tessary_presentation_slide");
    const QByteArray ContentIdName = QByteArrayLiteral("content-id");

    // Still below the document's root (or transient root), and still held
    // by its parent: a node that left the tree has been reported already.
    bool isInTree(const ServerNode& node)
    {
      // A node counts only if its parent returns this very object under its name; another node
      // that has since taken the name gives false.
      const ServerNode* parent = node.parent();
      if (!parent || !node.isAttached())
        return false;
      const NodePtr held = parent->childNode(node.name());
      return held.get() == &node;
    }
  } // namespace

  // The operator's state, shared by its hooks. Records are added in valueSetSimple, read in
  // nodeGuidRecreated and dropped in nodeDeleted.
  struct PresentationServerDocumentOperator::D
  {
    // Links one slide to the node it shows. Both ends are weak, so a record keeps neither node
    // alive and has to be locked before use.
    struct Record
    {
      std::weak_ptr<ServerNode> slide;
      std::weak_ptr<ServerNode> content;
      /// The "content-id" names the content by its id, which a new guid
      /// does not change.
      bool byName = false;
    };

    std::weak_ptr<Tandel::ServerDocument> document;
    /// In the order the slides were first evaluated.
    std::vector<Record> slides;
    /// Set while the operator writes a "content-id" itself.
    bool updating = false;
  };

  PresentationServerDocumentOperator::PresentationServerDocumentOperator() : m_d(std::make_unique<D>()) {}
  // Defined here because D is an incomplete type in the header, and the unique_ptr needs the full
  // type to delete it.
  PresentationServerDocumentOperator::~PresentationServerDocumentOperator() = default;

  // Counts records, including those with an expired end, which stay until the next nodeDeleted
  // clears them.
  int PresentationServerDocumentOperator::slideCount() const { return int(m_d->slides.size()); }

  void PresentationServerDocumentOperator::addedToDocument(std::shared_ptr<Tandel::ServerDocument> document)
  {
    m_d->document = document;
  }

  void PresentationServerDocumentOperator::rootNodeUpdated()
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_d->document.lock();
    if (!document || !document->rootNode())
      return;
    Tandel::ServerDocumentActingScope acting(*document, nullptr);
    const NodePtr root = document->rootNode();
    // An existing container is followed, never replaced. If it is followed already,
    // monitorChildNodes returns at once and its slides are not evaluated again.
    if (NodePtr container = root->childNode(ContainerId))
    {
      monitorChildNodes(container);
      return;
    }
    // Name, type and guid are set before the container joins the root, so it enters the tree
    // complete and the next root update finds it by name instead of adding a second.
    auto container = std::make_shared<ServerNode>(document.get());
    monitorChildNodes(container);
    container->setName(ContainerId);
    container->setTypeName(ContainerType);
    container->setGuid(Tandel::generateUuid());
    root->addChildNode(container, true);
  }

  // Recurses through childNodeAdded: container, then its presentations, then their slides.
  // Children already present thus take the same path as ones added later.
  void PresentationServerDocumentOperator::monitorChildNodes(const NodePtr& node)
  {
    const std::shared_ptr<Tandel::ServerNodeOperator> self = shared_from_this();
    // A node already followed (a later root update) keeps its one
    // attachment: a second would deliver every later event twice.
    if (node->hasOperator(self))
      return;
    node->addOperator(self);
    for (const auto& [id, child] : node->childNodes())
      childNodeAdded(child);
  }

  // The slide counterpart of monitorChildNodes: it ends the descent by handing the slide's
  // attributes to childAttributeAdded, which picks out "content-id".
  void PresentationServerDocumentOperator::monitorChildAttributes(const NodePtr& slide)
  {
    const std::shared_ptr<Tandel::ServerNodeOperator> self = shared_from_this();
    if (slide->hasOperator(self))
      return;
    slide->addOperator(self);
    for (const auto& [name, attribute] : slide->childAttributes())
      childAttributeAdded(attribute);
  }

  // Called both as a hook and from the walk in monitorChildNodes. The type name decides: a
  // presentation is searched for slides, a slide for its "content-id", and anything else is
  // ignored.
  void PresentationServerDocumentOperator::childNodeAdded(std::shared_ptr<Tandel::ServerNode> child)
  {
    if (!child)
      return;
    if (child->typeName() == PresentationType)
      monitorChildNodes(child);
    else if (child->typeName() == SlideType)
      monitorChildAttributes(child);
  }

  void PresentationServerDocumentOperator::childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute)
  {
    if (!attribute || attribute->name() != ContentIdName)
      return;
    const std::shared_ptr<Tandel::ServerAttributeOperator> self = shared_from_this();
    const auto& attached = attribute->operators();
    if (std::find(attached.begin(), attached.end(), self) == attached.end())
      attribute->addOperator(self);
    // A value that was set before the operator was attached is evaluated here, since no later
    // event would bring it.
    if (Tandel::ServerAttributeSimple* simple = attribute->asSimpleAttribute())
      valueSetSimple(*simple);
  }

  void PresentationServerDocumentOperator::valueSetSimple(Tandel::ServerAttributeSimple& attribute)
  {
    // An unset or invalid value leaves the slide alone. A value that is set but empty goes on,
    // matches no node and so costs the slide its place.
    if (m_d->updating || attribute.name() != ContentIdName || !attribute.valueHasBeenSet() || !attribute.isValid())
      return;
    ServerNode* host = attribute.host();
    if (!host)
      return;
    const NodePtr slide = host->shared_from_this();
    const QVariant value = attribute.asVariant();
    bool byName = false;
    const NodePtr content = findByGuid(value.toString().toUtf8(), byName);
    if (!content)
    {
      removeNode(slide);
      return;
    }
    // A slide seen before has its record overwritten, so it never gets a second one; byName
    // changes too if the new value matches in the other way.
    for (D::Record& record : m_d->slides)
    {
      if (record.slide.lock() == slide)
      {
        record.content = content;
        record.byName = byName;
        return;
      }
    }
    m_d->slides.push_back({slide, content, byName});
  }

  NodePtr PresentationServerDocumentOperator::findByGuid(const QByteArray& id, bool& byName) const
  {
    byName = false;
    const std::shared_ptr<Tandel::ServerDocument> document = m_d->document.lock();
    if (!document || !document->rootNode() || id.isEmpty())
      return nullptr;
    // Depth-first, each node before its children, children in id order; a
    // guid match anywhere wins over a match by id.
    NodePtr named;
    // The vector serves as a stack, so children are pushed in reverse: for children a and b, b
    // goes in first and a comes out first, followed by everything below a before b.
    std::vector<NodePtr> pending{document->rootNode()};
    while (!pending.empty())
    {
      NodePtr node = std::move(pending.back());
      pending.pop_back();
      if (node->guid() == id)
        return node;
      // Only the first match by name is kept, and the search goes on because a later node may
      // still have the guid.
      if (!named && node->name() == id)
        named = node;
      const auto& children = node->childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        pending.push_back(it->second);
    }
    byName = bool(named);
    return named;
  }

  // Only queues the removal. Callers may be in the middle of a loop over the parent's children,
  // which an immediate removal would change under them.
  void PresentationServerDocumentOperator::removeNode(const NodePtr& node)
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_d->document.lock();
    if (!document)
      return;
    const std::shared_ptr<Tandel::StorageServer> server = document->server();
    const std::shared_ptr<Async::Executor> executor = server ? server->mainThreadExecutor() : nullptr;
    if (!executor)
    {
      Torvik::Trace::warning("PresentationServerDocumentOperator::removeNode # no main-thread executor; slide %s kept",
                             node->name().constData());
      return;
    }
    // The captured pointers keep the document and the node alive until the task runs, and the node
    // past its removal from the parent.
    executor->add([document, node] {
      // Queued twice, or deleted by someone else in the meantime: the node
      // has been reported already, and a second report would delete it
      // twice on every client.
      if (!isInTree(*node))
        return;
      // The task runs after the caller's scope may have ended, so it opens its own.
      Tandel::ServerDocumentActingScope acting(*document, nullptr);
      node->parent()->removeChildNode(node->name());
      document->nodeDeleted(node);
    });
  }

  // Sorts the records in one pass. With (s1, a), (s2, b) and (s3, a), deleting a keeps (s2, b) and
  // queues s1 and s3 for removal; deleting s2 just drops its record.
  void PresentationServerDocumentOperator::nodeDeleted(const NodePtr& node)
  {
    std::vector<NodePtr> orphans;
    std::vector<D::Record> kept;
    kept.reserve(m_d->slides.size());
    for (const D::Record& record : m_d->slides)
    {
      const NodePtr slide = record.slide.lock();
      const NodePtr content = record.content.lock();
      if (!slide || !content)
      {
        Torvik::Trace::warning("PresentationServerDocumentOperator # slide: %p, content: %p",
                               static_cast<void*>(slide.get()), static_cast<void*>(content.get()));
        continue;
      }
      if (slide == node)
        continue;
      if (content == node)
      {
        if (std::find(orphans.begin(), orphans.end(), slide) == orphans.end())
          orphans.push_back(slide);
        continue;
      }
      kept.push_back(record);
    }
    // The pruned list is in place before any removal is requested, so a nested nodeDeleted would
    // not meet the orphans' records again.
    m_d->slides = std::move(kept);
    for (const NodePtr& slide : orphans)
      removeNode(slide);
  }

  // The records point at the node itself and stay valid; only the text in "content-id" goes stale.
  // Every slide that shows the node by guid is rewritten, while one that names it by id still
  // matches.
  void PresentationServerDocumentOperator::nodeGuidRecreated(const NodePtr& node, const QByteArray&)
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_d->document.lock();
    if (!document)
      return;
    Tandel::ServerDocumentActingScope acting(*document, nullptr);
    for (const D::Record& record : m_d->slides)
    {
      const NodePtr content = record.content.lock();
      const NodePtr slide = record.slide.lock();
      if (!content || content != node || !slide || record.byName)
        continue;
      const std::shared_ptr<Tandel::ServerAttribute> attribute = slide->childAttribute(ContentIdName);
      Tandel::ServerAttributeSimple* contentId = attribute ? attribute->asSimpleAttribute() : nullptr;
      if (!contentId)
        continue;
      Attrix::AttributeT<QString> holder(nullptr, ContentIdName, QString::fromUtf8(node->guid()));
      // Makes valueSetSimple ignore this write: the record already holds the right content, and
      // the list must not change while it is being looped over.
      m_d->updating = true;
      // Catching here lets the flag be cleared and the remaining slides be handled; otherwise
      // updating would stay true and later "content-id" changes would be ignored.
      try
      {
        contentId->setValueFromAttr(holder, Tandel::ServerAttribute::ServerClientId);
      }
      catch (const std::exception& e)
      {
        // A "content-id" stored as another type than text cannot take a guid.
        Torvik::Trace::warning("PresentationServerDocumentOperator::nodeGuidRecreated # %s", e.what());
      }
      m_d->updating = false;
    }
  }
} // namespace Fabrel
