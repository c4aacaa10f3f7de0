/*
 * Sorts operations by whether they can be subscribed to and gives each one a fixed text name. Both
 * functions are plain switches without state. ClientIntf::call uses operationSubscribes to decide
 * if a request ends with its first answer.
 */
#include <interop/ApiCall.hpp>

namespace interop
{
  bool operationSubscribes(Operation operation)
  {
    switch (operation)
    {
    // These are the operations whose slot call in ClientIntf::call passes call.subscribe on; the
    // two lists have to stay in step.
    case Operation::GetDocument:
    case Operation::GetDocumentList:
    case Operation::GetElement:
    case Operation::GetElementList:
      return true;
    // A subscribe flag set on another operation is thereby ignored: the request stays single-shot.
    default:
      return false;
    }
  }

  // Returns string literals, so the pointer stays valid for the whole run and nobody frees it.
  const char* operationSlotName(Operation operation)
  {
    switch (operation)
    {
    case Operation::GetServerInfo:
      return "get_server_info";
    case Operation::GetDocument:
      return "get_document";
    case Operation::GetDocumentList:
      return "get_document_list";
    case Operation::SetDocument:
      return "set_document";
    case Operation::CreateDocument:
      return "create_document";
    case Operation::DeleteDocument:
      return "delete_document";
    case Operation::GetElement:
      return "get_element";
    case Operation::GetElementList:
      return "get_element_list";
    case Operation::GetAsset:
      return "get_asset";
    case Operation::SetElement:
      return "set_element";
    case Operation::CreateElement:
      return "create_element";
    case Operation::DeleteElement:
      return "delete_element";
    case Operation::Login:
      return "login";
    case Operation::SamlLogin:
      return "saml_login";
    case Operation::Logout:
      return "logout";
    case Operation::GetMipmapInfo:
      return "get_mipmap_info";
    case Operation::GetMipmapLevel:
      return "get_mipmap_level";
    case Operation::GetAssetByHash:
      return "get_asset_by_hash";
    case Operation::CheckUpload:
      return "check_upload";
    }
    // Reached only by a value outside the enumerators; the result is never null.
    return "unknown";
  }
}
