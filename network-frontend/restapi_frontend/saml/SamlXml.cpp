/*
 * Wraps libxml2 and xmlsec for the SAML login: parseXml turns text into an owned tree or a reason
 * for refusal, small helpers read elements from that tree, and two functions write it back to
 * text. Setup runs once per process through initXmlSecurity, which parseXml calls itself. Parse
 * errors land in a ParseState that lives for one parse, while xmlsec errors land in a thread-local
 * string. So clearXmlErrors, the xmlsec call and firstXmlError have to run on the same thread, in
 * that order.
 */
#include <restapi_frontend/saml/SamlXml.hpp>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace restapi_frontend::saml
{
  namespace
  {
    thread_local std::string tlsFirstXmlError;

    void trimLineEnd(std::string& text)
    {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    }

    // Keeps the first non-empty text until clearXmlErrors. xmlsec tends to report again from the
    // callers as a failure unwinds, so the first text is usually nearest to the cause.
    void recordXmlError(std::string text)
    {
      trimLineEnd(text);
      if (tlsFirstXmlError.empty() && !text.empty())
        tlsFirstXmlError = std::move(text);
    }

    void xmlsecErrorCallback(const char*, int, const char* func, const char*, const char*, int reason, const char* msg)
    {
      // The reason's own text (such as "data and digest do not match") says
      // more than the function name, so it comes first.
      std::string text;
      // xmlsec's message table is searched by code, since an index in it is not the reason number;
      // a null message marks its end.
      for (xmlSecSize i = 0; i < XMLSEC_ERRORS_MAX_NUMBER && xmlSecErrorsGetMsg(i) != nullptr; ++i)
      {
        if (xmlSecErrorsGetCode(i) == reason)
        {
          text = xmlSecErrorsGetMsg(i);
          break;
        }
      }
      if (msg && *msg)
      {
        if (!text.empty())
          text += ": ";
        text += msg;
      }
      // The function name is used only when neither the reason nor the message gave any text.
      if (text.empty() && func)
        text = func;
      recordXmlError(std::move(text));
    }

    void silentGenericError(void*, const char*, ...) {}
    void silentStructuredError(void*, xmlErrorPtr) {}

    /// What one parse found besides the tree.
    struct ParseState
    {
      bool doctype = false;
      std::string firstError;
    };

    // Installed for both subset callbacks. The SAX user data is the parser context itself, and its
    // _private field leads to the ParseState of the running parse.
    void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
    {
      auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
      static_cast<ParseState*>(ctxt->_private)->doctype = true;
      // Stop before the internal subset's declarations are read.
      xmlStopParser(ctxt);
    }

    void collectParseError(void* ctx, xmlErrorPtr error)
    {
      auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
      if (!ctxt || !ctxt->_private || !error)
        return;
      auto* state = static_cast<ParseState*>(ctxt->_private);
      if (state->firstError.empty() && error->message)
      {
        state->firstError = error->message;
        trimLineEnd(state->firstError);
        if (error->line > 0)
          state->firstError += " (line " + std::to_string(error->line) + ")";
      }
    }

    struct ParserCtxtFree
    {
      void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
    };

    /// libxml2 keeps its error handlers per thread.
    void silenceThisThread()
    {
      thread_local bool silenced = false;
      if (!silenced)
      {
        xmlSetGenericErrorFunc(nullptr, silentGenericError);
        xmlSetStructuredErrorFunc(nullptr, silentStructuredError);
        silenced = true;
      }
    }
  }

  std::optional<std::string> initXmlSecurity()
  {
    // A failed setup is not retried: the stored reason is returned to every later caller. The
    // chain stops at the first step that fails, because each step needs the ones before it.
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
      xmlInitParser();
      if (xmlSecInit() < 0)
        failure = "xmlsec initialisation failed";
      else if (xmlSecCheckVersion() != 1)
        failure = "the loaded xmlsec library is not compatible";
      else if (xmlSecCryptoAppInit(nullptr) < 0)
        failure = "xmlsec crypto initialisation failed";
      else if (xmlSecCryptoInit() < 0)
        failure = "xmlsec-crypto initialisation failed";
      xmlSecErrorsSetCallback(xmlsecErrorCallback);
    });
    // Outside call_once on purpose: that body runs on one thread only, while the handlers have to
    // be replaced on each thread that gets here.
    silenceThisThread();
    return failure;
  }

  std::expected<XmlDoc, std::string> parseXml(std::string_view text)
  {
    if (auto failure = initXmlSecurity())
      return std::unexpected(*failure);
    // xmlCtxtReadMemory takes the length as an int, so a larger size would be cut by the cast
    // below.
    if (text.size() > size_t(INT_MAX))
      return std::unexpected(std::string("XML document is too large"));
    std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt)
      return std::unexpected(std::string("Can't create an XML parser"));
    ParseState state;
    // The callbacks and their state must be in place before the read starts, as they fire during
    // it.
    ctxt->_private = &state;
    ctxt->sax->internalSubset = refuseDoctype;
    ctxt->sax->externalSubset = refuseDoctype;
    ctxt->sax->serror = collectParseError;
    // No network, no DTD loading, no entity substitution.
    XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), int(text.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOWARNING));
    // Tested before well-formedness: refuseDoctype stops the parser, which also leaves the
    // document incomplete, and the caller should get the DOCTYPE as the reason. The subset
    // pointers are a second test on the finished tree.
    if (state.doctype || (doc && (doc->intSubset || doc->extSubset)))
      return std::unexpected(std::string("XML document must not contain a DOCTYPE"));
    if (!doc || !ctxt->wellFormed)
      return std::unexpected("XML document is not well-formed: " +
                             (state.firstError.empty() ? std::string("no document") : state.firstError));
    // libxml2 tracks namespace errors, such as an undeclared prefix, apart from wellFormed, so a
    // document can pass the test above and still fail here.
    if (!ctxt->nsWellFormed)
      return std::unexpected("XML document has a namespace error: " + state.firstError);
    return doc;
  }

  std::optional<std::string> canonicalXml(xmlDoc* doc)
  {
    xmlChar* out = nullptr;
    const int size = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 1, &out);
    if (size < 0 || !out)
      return std::nullopt;
    // The buffer belongs to libxml2's allocator, so it is copied and then released with xmlFree.
    std::string text(reinterpret_cast<const char*>(out), size_t(size));
    xmlFree(out);
    return text;
  }

  std::string serializeXml(xmlDoc* doc)
  {
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
    if (!out)
      return {};
    std::string text(reinterpret_cast<const char*>(out), size_t(size));
    xmlFree(out);
    return text;
  }

  bool isElement(const xmlNode* node, const char* ns, const char* local)
  {
    if (!node || node->type != XML_ELEMENT_NODE || !node->name)
      return false;
    if (std::strcmp(reinterpret_cast<const char*>(node->name), local) != 0)
      return false;
    if (!ns)
      return true;
    // Compares the namespace URI and not the prefix, so the sender may choose any prefix.
    return node->ns && node->ns->href && std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
  }

  // Looks at direct children only, in document order. The pointers belong to the document and are
  // valid only while its XmlDoc lives.
  std::vector<xmlNode*> childElements(const xmlNode* parent, const char* ns, const char* local)
  {
    std::vector<xmlNode*> found;
    if (!parent)
      return found;
    for (xmlNode* child = parent->children; child; child = child->next)
      if (isElement(child, ns, local))
        found.push_back(child);
    return found;
  }

  xmlNode* firstChildElement(const xmlNode* parent, const char* ns, const char* local)
  {
    if (!parent)
      return nullptr;
    for (xmlNode* child = parent->children; child; child = child->next)
      if (isElement(child, ns, local))
        return child;
    return nullptr;
  }

  // An explicit stack takes the place of recursion, so a deep tree can't exhaust the call stack.
  // Text and comment nodes are pushed too, but dropped when popped.
  std::vector<xmlNode*> allElements(xmlNode* root)
  {
    std::vector<xmlNode*> found;
    std::vector<xmlNode*> pending;
    if (root)
      pending.push_back(root);
    while (!pending.empty())
    {
      xmlNode* node = pending.back();
      pending.pop_back();
      if (node->type != XML_ELEMENT_NODE)
        continue;
      found.push_back(node);
      // Children pushed last-first, so they come out in document order.
      std::vector<xmlNode*> children;
      for (xmlNode* child = node->children; child; child = child->next)
        children.push_back(child);
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return found;
  }

  std::optional<std::string> attribute(const xmlNode* node, const char* name)
  {
    if (!node)
      return std::nullopt;
    // Returns a copy that must be freed. An attribute that is present but empty gives an empty
    // string, not nullopt.
    xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value)
      return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
  }

  // A null node and an element without text both give an empty string; a caller that must tell
  // them apart has to test the node first.
  std::string textContent(const xmlNode* node)
  {
    if (!node)
      return {};
    xmlChar* value = xmlNodeGetContent(node);
    if (!value)
      return {};
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
  }

  std::string localName(const xmlNode* node)
  {
    return node && node->name ? std::string(reinterpret_cast<const char*>(node->name)) : std::string();
  }

  void clearXmlErrors() { tlsFirstXmlError.clear(); }

  std::string firstXmlError() { return tlsFirstXmlError; }
}
