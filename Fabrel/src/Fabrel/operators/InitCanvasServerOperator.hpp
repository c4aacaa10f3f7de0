// Fabrel/operators/InitCanvasServerOperator.hpp - the server operator that repairs and
// completes every canvas whose root the engine sets.
#pragma once

#include <Tandel/documents/ServerDocumentOperator.hpp>

#include <memory>

namespace Tandel
{
  class ServerDocument;
}

namespace Fabrel
{
  /// At each root update: adds the missing fixed children, removes
  /// connectors whose ends name no node, orders sibling depths, repairs the
  /// anchor ids and the canvas's list of them, adds missing colour preset
  /// lists and the reset request, and gives notes without a text colour a
  /// black or white one. Every change is made as the server; a value a client
  /// holds locked is left for a later update. A second update of a repaired
  /// canvas changes nothing. Main thread only.
  class InitCanvasServerOperator : public Tandel::ServerDocumentOperator
  {
  public:
    InitCanvasServerOperator();
    ~InitCanvasServerOperator() override;

    void addedToDocument(std::shared_ptr<Tandel::ServerDocument> document) override;
    void rootNodeUpdated() override;

  private:
    std::weak_ptr<Tandel::ServerDocument> m_document;
  };
} // namespace Fabrel
