// Tandel/sync/actions/ServerActionAttributeSimpleIntroduce.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

#include <memory>

namespace Tandel
{
  class ChangeHandler;

  /// 100: a client introduces an attribute of a node together with its value.
  class ServerActionAttributeSimpleIntroduce : public ActionT<MessageAttributeSimpleIntroduce, ServerNodeSyncAction>
  {
  public:
    ServerActionAttributeSimpleIntroduce();
    ~ServerActionAttributeSimpleIntroduce() override;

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
