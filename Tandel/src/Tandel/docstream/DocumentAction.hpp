// Tandel/docstream/DocumentAction.hpp - the rights on a document that the
// permission manager decides for a user, under the names the document
// stream's code uses.
#pragma once

#include <Tandel/foldertree/ResourcePermissions.hpp>

namespace Tandel
{
  inline constexpr DocumentAction DocumentActionRename = DocumentAction::Rename;
  inline constexpr DocumentAction DocumentActionDelete = DocumentAction::Delete;
  inline constexpr DocumentAction DocumentActionCopy = DocumentAction::Copy;
  inline constexpr DocumentAction DocumentActionMove = DocumentAction::Move;
  inline constexpr DocumentAction DocumentActionViewContent = DocumentAction::ViewContent;
  inline constexpr DocumentAction DocumentActionEditContent = DocumentAction::EditContent;
  inline constexpr DocumentAction DocumentActionViewSettings = DocumentAction::ViewSettings;
  inline constexpr DocumentAction DocumentActionEditSettings = DocumentAction::EditSettings;
  inline constexpr DocumentAction DocumentActionSetEditorsCanShare = DocumentAction::SetEditorsCanShare;
  inline constexpr DocumentAction DocumentActionChangeOwner = DocumentAction::ChangeOwner;
} // namespace Tandel
