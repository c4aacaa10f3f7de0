// restapi_frontend/saml/SamlXml.hpp - XML reading for the SAML login (private).
//
// Every XML text of a SAML login (the posted response, the identity
// provider's metadata) is read here: without network access, without a
// DOCTYPE (a document with one is refused before its declarations are
// read), without entity substitution and within libxml2's default nesting
// limit. libxml2 and xmlsec are set up once per process, and their error
// texts are collected per thread instead of being printed.
#pragma once

#include <libxml/tree.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restapi_frontend::saml
{
  inline constexpr const char* samlProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
  inline constexpr const char* samlAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
  inline constexpr const char* samlMetadataNs = "urn:oasis:names:tc:SAML:2.0:metadata";
  inline constexpr const char* xmlDsigNs = "http://www.w3.org/2000/09/xmldsig#";

  struct XmlDocFree
  {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
  };
  using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

  /// Initialises libxml2, xmlsec and its OpenSSL engine once; false (with
  /// the reason) when xmlsec cannot be used.
  [[nodiscard]] std::optional<std::string> initXmlSecurity();

  /// The document of `text`, or why it is refused: not well-formed, a
  /// namespace error, a DOCTYPE.
  [[nodiscard]] std::expected<XmlDoc, std::string> parseXml(std::string_view text);

  /// The canonical form (inclusive, with comments) of the whole document.
  [[nodiscard]] std::optional<std::string> canonicalXml(xmlDoc* doc);
  /// The document written out as XML text.
  [[nodiscard]] std::string serializeXml(xmlDoc* doc);

  /// True for an element named `local` in namespace `ns` (any namespace,
  /// also none, when `ns` is null).
  [[nodiscard]] bool isElement(const xmlNode* node, const char* ns, const char* local);
  /// The child elements of `parent` that isElement(ns, local) accepts.
  [[nodiscard]] std::vector<xmlNode*> childElements(const xmlNode* parent, const char* ns, const char* local);
  [[nodiscard]] xmlNode* firstChildElement(const xmlNode* parent, const char* ns, const char* local);
  /// Every element of the tree below and including `root`, in document
  /// order (walked without recursion).
  [[nodiscard]] std::vector<xmlNode*> allElements(xmlNode* root);
  /// The attribute `name` without namespace, or nullopt.
  [[nodiscard]] std::optional<std::string> attribute(const xmlNode* node, const char* name);
  /// The text content of `node` and its descendants.
  [[nodiscard]] std::string textContent(const xmlNode* node);
  /// The local name of an element.
  [[nodiscard]] std::string localName(const xmlNode* node);

  /// Starts collecting xmlsec's and libxml2's error texts on this thread.
  void clearXmlErrors();
  /// The first error text collected since clearXmlErrors, or empty.
  [[nodiscard]] std::string firstXmlError();
}
