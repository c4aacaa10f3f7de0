// Tandel/sync/actions/ServerActionAttributeSimpleChange.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

#include <memory>

namespace Tandel
{
  class ChangeHandler;

  /// 103: a client changes the value of an attribute it knows.
  class ServerActionAttributeSimpleChange : public ActionT<MessageAttributeSimpleChange, ServerNodeSyncAction>
  {
  public:
    ServerActionAttributeSimpleChange();
    ~ServerActionAttributeSimpleChange() override;

    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void validateForward(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                         ServerTransactionState& state) override;
    void forward(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                 ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }

    /// The handler kept by the last `validate`; null when none.
    [[nodiscard]] const ChangeHandler* changeHandler() const { return m_handler.get(); }

  private:
    std::unique_ptr<ChangeHandler> m_handler;
    /// Set by the first `validate`; a later one repeats the checks only.
    bool m_validated = false;
  };
} // namespace Tandel
