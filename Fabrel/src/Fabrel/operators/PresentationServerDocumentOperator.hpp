// Fabrel/operators/PresentationServerDocumentOperator.hpp - keeps the slides of a
// canvas's presentations pointing at nodes that exist.
#pragma once

#include <Tandel/documents/ServerAttributeOperator.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerNodeOperator.hpp>

#include <memory>

namespace Tandel
{
  class ServerAttribute;
  class ServerAttributeSimple;
  class ServerDocument;
  class ServerNode;
}

namespace Fabrel
{
  /// Gives every canvas its "presentations" container; deletes a slide whose
  /// "content-id" names no node (at a root update, when the slide comes and
  /// when the id changes) and a slide whose shown node is deleted; rewrites
  /// "content-id" when the shown node gets a new guid. A "content-id" names a
  /// node by its guid or, as the clients' slides do, by its id: the client
  /// engine gives the nodes it introduces guids of their own, apart from the
  /// element names its slides refer to. Deletions are queued
  /// on the engine's main-thread executor and run after the current call;
  /// each slide is reported deleted once. Main thread only.
  class PresentationServerDocumentOperator : public std::enable_shared_from_this<PresentationServerDocumentOperator>,
                                             public Tandel::ServerDocumentOperator,
                                             public Tandel::ServerNodeOperator,
                                             public Tandel::ServerAttributeOperator
  {
  public:
    PresentationServerDocumentOperator();
    ~PresentationServerDocumentOperator() override;

    /// How many slides the operator follows with their content.
    [[nodiscard]] int slideCount() const;

    // Tandel::ServerDocumentOperator
    void addedToDocument(std::shared_ptr<Tandel::ServerDocument> document) override;
    void rootNodeUpdated() override;
    void nodeDeleted(const std::shared_ptr<Tandel::ServerNode>& node) override;
    void nodeGuidRecreated(const std::shared_ptr<Tandel::ServerNode>& node, const QByteArray& oldGuid) override;
    // The document's child-added hook stays as the base has it; the node
    // operator's hook of that name below would otherwise hide it.
    using Tandel::ServerDocumentOperator::childNodeAdded;

    // Tandel::ServerNodeOperator
    void childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute) override;
    void childNodeAdded(std::shared_ptr<Tandel::ServerNode> child) override;

    // Tandel::ServerAttributeOperator
    void valueSetSimple(Tandel::ServerAttributeSimple& attribute) override;

  private:
    /// The node whose guid is `id`, else the first whose id (name) it is;
    /// `byName` tells which. Null when none matches or the document is gone.
    [[nodiscard]] std::shared_ptr<Tandel::ServerNode> findByGuid(const QByteArray& id, bool& byName) const;
    void monitorChildNodes(const std::shared_ptr<Tandel::ServerNode>& node);
    void monitorChildAttributes(const std::shared_ptr<Tandel::ServerNode>& slide);
    void removeNode(const std::shared_ptr<Tandel::ServerNode>& node);

    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
