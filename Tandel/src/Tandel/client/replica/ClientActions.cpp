// Tandel/client/replica/ClientActions.cpp
#include <Tandel/client/replica/ClientActions.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>

#include <stdexcept>
#include <typeinfo>

namespace Tandel
{
  // Gives actions a readable class name for messages and holds the default behaviour of the
  // attribute validator. As typeid is applied to a polymorphic reference, the name is that of the
  // derived action and not of Action.
  QByteArray actionTypeName(const Action& action) { return Torvik::StringUtils::demangle(typeid(action).name()); }

  ClientHandShakeAction::~ClientHandShakeAction() = default;
  ClientDocumentAction::~ClientDocumentAction() = default;
  // Empty until an application installs a validator; the validate methods of the attribute actions
  // then accept every value.
  std::shared_ptr<ClientAttributeActionsValidator> ClientAttributeActionsValidator::s_validator;

  void ClientAttributeActionsValidator::validateAttributeSimpleIntroduce(Attrix::Node*, const QByteArray&,
                                                                         const QByteArray&)
  {
    // The defaults refuse by throwing, so a validator that overrides just one of the two methods
    // turns down all values of the other kind.
    throw std::runtime_error(
      "ClientAttributeActionsValidator::validateAttributeSimpleIntroduce default implementation");
  }

  void ClientAttributeActionsValidator::validateAttributeSimpleChange(Attrix::Node*, const QByteArray&,
                                                                      const QByteArray&)
  {
    throw std::runtime_error("ClientAttributeActionsValidator::validateAttributeSimpleChange default implementation");
  }

  ClientAttributeActionsValidator::~ClientAttributeActionsValidator() = default;
} // namespace Tandel
