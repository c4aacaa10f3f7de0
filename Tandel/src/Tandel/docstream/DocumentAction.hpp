// Tandel/docstream/DocumentAction.hpp - the rights on a document that a permission
// manager decides for a user.
#pragma once

namespace Tandel
{
  enum DocumentAction : int
  {
    DocumentActionRename = 0,
    DocumentActionDelete = 1,
    DocumentActionCopy = 2,
    DocumentActionMove = 3,
    DocumentActionViewContent = 4,
    DocumentActionEditContent = 5,
    DocumentActionViewSettings = 6,
    DocumentActionEditSettings = 7,
    DocumentActionSetEditorsCanShare = 8,
    DocumentActionChangeOwner = 9,
  };
} // namespace Tandel
