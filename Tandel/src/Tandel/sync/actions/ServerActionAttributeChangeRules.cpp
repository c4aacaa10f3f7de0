/*
 * Keeps one process-wide set of rule callbacks and runs them over an attribute change in two
 * steps. The simple-attribute actions call the client-state step first, where a refusal throws,
 * and then ask for a handler.
 */
#include <Tandel/sync/actions/ServerActionAttributeChangeRules.hpp>

#include <Tandel/sync/actions/ServerActionAttributeChangeHandlers.hpp>

namespace Tandel
{
  ChangeHandler::~ChangeHandler() = default;

  AttributeChangeRules& attributeChangeRules()
  {
    // Filled inside the initialiser, so no caller sees a half-installed set; installChangeHandlers
    // must use its argument, because calling attributeChangeRules() there would re-enter this
    // initialisation.
    static AttributeChangeRules& rules = []() -> AttributeChangeRules& {
      static AttributeChangeRules storage;
      installChangeHandlers(storage);
      return storage;
    }();
    return rules;
  }

  void checkClientStateRules(const QByteArray& documentType, const AttributeChange& change)
  {
    const AttributeChangeRules& rules = attributeChangeRules();
    if (documentType == "client-state" && rules.clientStateRules)
      rules.clientStateRules(change);
  }

  std::unique_ptr<ChangeHandler> askChangeHandlers(const AttributeChange& change)
  {
    const AttributeChangeRules& rules = attributeChangeRules();
    std::unique_ptr<ChangeHandler> handler;
    if (rules.canvasEntryHandler)
      handler = rules.canvasEntryHandler(change);
    if (!handler && rules.folderHandler)
      handler = rules.folderHandler(change);
    if (!handler && rules.clientStateValidate)
      rules.clientStateValidate(change);
    return handler;
  }
} // namespace Tandel
