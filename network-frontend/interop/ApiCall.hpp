// interop/ApiCall.hpp - what one HTTP request asks of the REST
// implementation, before it becomes a slot call.
//
// A request handler describes its call as an ApiCall (the operation and its
// arguments); the dispatcher (ClientIntf) numbers it, files it and makes the
// one slot call of the REST callback table that the operation names.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace interop
{
  /// The values of GoErrorCodeEnum.
  enum class ErrorCode : int32_t
  {
    Success = 0,
    InternalServerError = 1,
    NotImplemented = 2,
    NotFound = 3,
    BadRequest = 4,
    Conflict = 5,
    Forbidden = 6,
    Unauthorized = 7
  };

  /// A status answer of the REST implementation; `code` keeps whatever
  /// number it sent, also one outside ErrorCode.
  struct Status
  {
    int32_t code = 0;
    std::string message;
  };

  /// One answer on a request's answer queue: a data text or a status.
  using Answer = std::variant<std::string, Status>;

  struct DocumentLocator
  {
    std::string docId;
    int32_t docType = 0;

    bool operator==(const DocumentLocator&) const = default;
  };

  struct ElementLocator
  {
    DocumentLocator document;
    std::string elementId;
    int32_t elementType = 0;

    bool operator==(const ElementLocator&) const = default;
  };

  /// The request operations of the dispatcher, one per slot of
  /// GoCalloryIntf (unsubscribe aside).
  enum class Operation
  {
    GetServerInfo,
    GetDocument,
    GetDocumentList,
    SetDocument,
    CreateDocument,
    DeleteDocument,
    GetElement,
    GetElementList,
    GetAsset,
    SetElement,
    CreateElement,
    DeleteElement,
    Login,
    SamlLogin,
    Logout,
    GetMipmapInfo,
    GetMipmapLevel,
    GetAssetByHash,
    /// The early check of an upload (check_upload), before its body is read.
    CheckUpload
  };

  /// The arguments of one operation; those the operation's slot does not
  /// take stay at their defaults. `document` is the document locator of the
  /// document operations and of create_element, get_element_list and
  /// check_upload;
  /// `element` the element locator of the element operations; `documentType`
  /// the type of get_document_list and create_document; `elementType` the
  /// type of get_element_list, create_element and check_upload.
  struct ApiCall
  {
    Operation operation = Operation::GetServerInfo;
    std::string authToken;
    bool subscribe = false;
    DocumentLocator document;
    ElementLocator element;
    int32_t documentType = 0;
    int32_t elementType = 0;
    std::string params;
    std::string query;
    std::string publicHashHex;
    std::string canvasId;
    uint32_t page = 0;
    uint32_t level = 0;

    bool operator==(const ApiCall&) const = default;
  };

  /// Whether the operation's slot takes a subscribe flag (and so whether the
  /// request stays filed after its first answer when the flag is set).
  [[nodiscard]] bool operationSubscribes(Operation operation);
  /// The slot's name in GoCalloryIntf ("get_document", ...).
  [[nodiscard]] const char* operationSlotName(Operation operation);
}
