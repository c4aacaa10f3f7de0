// Fabrel/operators/AutoPinServerDocumentOperator.cpp - the automatic pinning of canvas
// items after a quiet time.
#include <Fabrel/operators/AutoPinServerDocumentOperator.hpp>

#include <QtCore/QString>

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Wendrel/WireTypeIds.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QTimer>

#include <exception>
#include <utility>
#include <vector>

namespace Fabrel
{
  namespace
  {
    using Tandel::ServerNode;

    const QByteArray CanvasRootType = QByteArrayLiteral("tessary_shared_canvas");
    const QByteArray TableCellType = QByteArrayLiteral("tessary_table_cell");
    const QByteArray PinnedName = QByteArrayLiteral("pinned");

    bool isWatched(const QByteArray& name)
    {
      return name == "location" || name == "scale" || name == "size" || name == PinnedName;
    }

    // Not the canvas root, nor a node without parent, nor the content of a
    // table cell (its direct children and theirs): cells place those.
    bool isAutoPinnable(const ServerNode& node)
    {
      if (node.typeName() == CanvasRootType)
        return false;
      const ServerNode* parent = node.parent();
      if (!parent || parent->typeName() == TableCellType)
        return false;
      const ServerNode* grandparent = parent->parent();
      return !grandparent || grandparent->typeName() != TableCellType;
    }

    // Pins the subtree, parents before children, children in id order;
    // without recursion. An unknown node type throws (the pass ends there).
    void pinHierarchy(Tandel::ServerDocument& document, const std::shared_ptr<ServerNode>& top)
    {
      const std::shared_ptr<Tandel::ServerDocumentNodeTypes> types = document.nodeTypes();
      if (!types)
        return;
      std::vector<std::shared_ptr<ServerNode>> pending{top};
      while (!pending.empty())
      {
        std::shared_ptr<ServerNode> node = std::move(pending.back());
        pending.pop_back();
        const Tandel::ServerNodeTypeDefinition& type = types->type(node->typeName());
        if (type.attributeTypeDefinition(PinnedName, Wendrel::WireTypeId::Bool) && isAutoPinnable(*node))
          node->setAttributeValue<bool>(PinnedName, true);
        const auto& children = node->childNodes();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          pending.push_back(it->second);
      }
    }
  } // namespace

  struct AutoPinServerDocumentOperator::D
  {
    std::weak_ptr<Tandel::ServerDocument> document;
    /// Made at the first root update that finds a root.
    std::unique_ptr<QTimer> timer;
    /// Set while a pin pass runs: its own "pinned" writes restart nothing.
    bool pinning = false;
    float delaySeconds = 0.0f;
  };

  AutoPinServerDocumentOperator::AutoPinServerDocumentOperator(float delaySeconds) : m_d(std::make_unique<D>())
  {
    m_d->delaySeconds = delaySeconds;
  }

  AutoPinServerDocumentOperator::~AutoPinServerDocumentOperator() = default;

  void AutoPinServerDocumentOperator::setTimeout(float delaySeconds) { m_d->delaySeconds = delaySeconds; }

  float AutoPinServerDocumentOperator::delaySeconds() const { return m_d->delaySeconds; }

  int AutoPinServerDocumentOperator::timerIntervalMs() const { return m_d->timer ? m_d->timer->interval() : -1; }

  bool AutoPinServerDocumentOperator::isTimerActive() const { return m_d->timer && m_d->timer->isActive(); }

  void AutoPinServerDocumentOperator::addedToDocument(std::shared_ptr<Tandel::ServerDocument> document)
  {
    m_d->document = document;
  }

  void AutoPinServerDocumentOperator::rootNodeUpdated()
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_d->document.lock();
    if (!document || !document->rootNode())
      return;
    if (!m_d->timer)
    {
      m_d->timer = std::make_unique<QTimer>();
      m_d->timer->setSingleShot(true);
      // The timer is the context and dies with the operator, so the call
      // never reaches a destroyed operator.
      QObject::connect(
        m_d->timer.get(), &QTimer::timeout, m_d->timer.get(), [this] { timeout(); }, Qt::DirectConnection);
      startTimer();
    }
    // A root that holds the operator already (a later update of the same
    // root) needs no second attachment: it would only double every restart.
    const std::shared_ptr<ServerNode> root = document->rootNode();
    const std::shared_ptr<Tandel::ServerNodeOperator> self(shared_from_this(), this);
    if (!root->hasOperator(self))
      root->addOperator(self);
  }

  void AutoPinServerDocumentOperator::addedToNode(std::shared_ptr<Tandel::ServerNode> node)
  {
    const std::shared_ptr<Tandel::ServerNodeOperator> self(shared_from_this(), this);
    // Breadth of one level here; `addOperator` calls back into this for each
    // child, so the operator reaches the whole subtree.
    for (const auto& [id, child] : node->childNodes())
      if (!child->hasOperator(self))
        child->addOperator(self);
    for (const auto& [name, attribute] : node->childAttributes())
      childAttributeAdded(attribute);
  }

  void AutoPinServerDocumentOperator::childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute)
  {
    if (!attribute || !isWatched(attribute->name()))
      return;
    attribute->addOperator(std::shared_ptr<Tandel::ServerAttributeOperator>(shared_from_this(), this));
  }

  void AutoPinServerDocumentOperator::childNodeAdded(std::shared_ptr<Tandel::ServerNode> child)
  {
    const std::shared_ptr<Tandel::ServerNodeOperator> self(shared_from_this(), this);
    // A node moved within the tree holds the operator already: no restart.
    if (!child || child->hasOperator(self))
      return;
    child->addOperator(self);
    touched();
  }

  void AutoPinServerDocumentOperator::valueSetSimple(Tandel::ServerAttributeSimple&) { touched(); }

  void AutoPinServerDocumentOperator::touched()
  {
    if (m_d->pinning || !m_d->timer)
      return;
    m_d->timer->stop();
    startTimer();
  }

  void AutoPinServerDocumentOperator::startTimer()
  {
    // In single precision, truncated toward zero: 0.0005 s gives 0 ms,
    // 1.9999 s gives 1999 ms.
    const float milliseconds = m_d->delaySeconds * 1000.0f;
    m_d->timer->start(int(milliseconds));
  }

  void AutoPinServerDocumentOperator::timeout()
  {
    const std::shared_ptr<Tandel::ServerDocument> document = m_d->document.lock();
    if (!document)
      return;
    m_d->pinning = true;
    try
    {
      if (const std::shared_ptr<ServerNode> root = document->rootNode())
        pinHierarchy(*document, root);
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::error("AutoPinServerDocumentOperator::timeout # %s", e.what());
    }
    m_d->pinning = false;
  }
} // namespace Fabrel
