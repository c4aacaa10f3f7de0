// Fabrel/operators/ResetColorPresetsServerOperator.hpp - resets a canvas's colour
// preset lists to the server's defaults on request.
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
  /// Watches the root attribute "reset-color-presets-request": each new
  /// non-zero value rewrites "annotation-color-presets",
  /// "note-background-color-presets" and "connector-color-presets" from the
  /// effective defaults ("note-text-color-presets" is kept). The request is
  /// never written back, so the next request needs another value. Main
  /// thread only.
  class ResetColorPresetsServerOperator : public Tandel::ServerDocumentOperator,
                                          public Tandel::ServerNodeOperator,
                                          public Tandel::ServerAttributeOperator,
                                          public std::enable_shared_from_this<ResetColorPresetsServerOperator>
  {
  public:
    ResetColorPresetsServerOperator();
    ~ResetColorPresetsServerOperator() override;

    // Tandel::ServerDocumentOperator
    void addedToDocument(std::shared_ptr<Tandel::ServerDocument> document) override;
    void rootNodeUpdated() override;

    // Tandel::ServerNodeOperator
    void addedToNode(std::shared_ptr<Tandel::ServerNode> node) override;
    void childAttributeAdded(std::shared_ptr<Tandel::ServerAttribute> attribute) override;

    // Tandel::ServerAttributeOperator
    void valueSetSimple(Tandel::ServerAttributeSimple& attribute) override;

  private:
    void reseed();

    std::weak_ptr<Tandel::ServerDocument> m_document;
  };
} // namespace Fabrel
