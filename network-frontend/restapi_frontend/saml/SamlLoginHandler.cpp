/*
 * Builds the handler that turns a posted SAML response into a login call for an email address.
 * createSamlLoginHandler refuses when SAML is disabled, else it copies the settings into a
 * SamlLoginHandler. Its parseHttpRequest decodes the JSON body, takes the identity provider's
 * certificate from the settings or, when the hash matches, from the response itself, wraps it in
 * generated metadata and passes the response to validateSamlResponse. Only after that are the
 * email and the remember flag stored. apiCall builds its parameters from these two, so parsing
 * must succeed before it is used.
 */
#include <restapi_frontend/saml/SamlLoginHandler.hpp>

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/saml/SamlLogin.hpp>
#include <restapi_frontend/saml/SamlResponseCheck.hpp>
#include <restapi_frontend/saml/SamlXml.hpp>

#include <interop/Format.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace restapi_frontend
{
  namespace saml
  {
    namespace
    {
      constexpr const char* emailNameIdFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
      /// Nesting of the login body's JSON: the body is a flat object.
      constexpr int maxSamlBodyNesting = 64;

      // The cast is needed because isspace is undefined for negative values, and a plain char
      // above 127 can be negative.
      bool isXmlSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

      std::string withoutSpace(std::string_view text)
      {
        std::string out;
        out.reserve(text.size());
        for (const char c : text)
          if (!isXmlSpace(c))
            out += c;
        return out;
      }

      /// Standard Base64 with padding; the reason names the first bad byte.
      std::expected<std::vector<uint8_t>, std::string> decodeStandardBase64(std::string_view text)
      {
        // Gives the 6-bit value of a character, or -1. '=' also gives -1, so padding outside the
        // places accepted below is an error.
        const auto value = [](char c) -> int {
          if (c >= 'A' && c <= 'Z')
            return c - 'A';
          if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
          if (c >= '0' && c <= '9')
            return c - '0' + 52;
          if (c == '+')
            return 62;
          if (c == '/')
            return 63;
          return -1;
        };
        std::vector<uint8_t> out;
        out.reserve(text.size() / 4 * 3);
        for (size_t i = 0; i < text.size(); i += 4)
        {
          int quad[4];
          size_t padding = 0;
          for (size_t j = 0; j < 4; ++j)
          {
            // A last group shorter than 4 is an error, not implied padding: "QUJ" fails at byte 3.
            // Empty text never enters the loop and gives an empty result.
            if (i + j >= text.size())
              return std::unexpected(interop::format("illegal base64 data at input byte %v", i + j));
            const char c = text[i + j];
            // Padding is accepted only in the last group, as its fourth character or as its third
            // and fourth together. The index i + 3 is in range because i + 4 equals the size by
            // then.
            if (c == '=' && j >= 2 && i + 4 == text.size() && (j == 3 || text[i + 3] == '='))
            {
              quad[j] = 0;
              ++padding;
              continue;
            }
            quad[j] = value(c);
            if (quad[j] < 0 || padding > 0)
              return std::unexpected(interop::format("illegal base64 data at input byte %v", i + j));
          }
          // Four 6-bit values make 24 bits, or three bytes, less one byte for each padding
          // character. "QUI=" has the values 16, 20, 8 and 0, which join to 0x414200; with one
          // padding character the bytes 0x41 and 0x42 are kept.
          const uint32_t bits =
            uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 | uint32_t(quad[3]);
          out.push_back(uint8_t(bits >> 16));
          if (padding < 2)
            out.push_back(uint8_t(bits >> 8));
          if (padding < 1)
            out.push_back(uint8_t(bits));
        }
        return out;
      }

      // Takes upper and lower case digits but no separators, so the caller removes colons first.
      // "4f" gives 4 << 4 | 15 = 79. Empty text gives an empty vector; the length is for the
      // caller to check.
      std::expected<std::vector<uint8_t>, std::string> decodeHex(std::string_view text)
      {
        const auto value = [](char c) -> int {
          if (c >= '0' && c <= '9')
            return c - '0';
          if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
          if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
          return -1;
        };
        std::vector<uint8_t> out;
        for (size_t i = 0; i < text.size(); i += 2)
        {
          if (value(text[i]) < 0)
            return std::unexpected(interop::format("invalid hexadecimal byte %q at offset %v", text.substr(i, 1), i));
          if (i + 1 >= text.size())
            return std::unexpected(std::string("odd length hexadecimal text"));
          if (value(text[i + 1]) < 0)
            return std::unexpected(
              interop::format("invalid hexadecimal byte %q at offset %v", text.substr(i + 1, 1), i + 1));
          out.push_back(uint8_t(value(text[i]) << 4 | value(text[i + 1])));
        }
        return out;
      }

      std::vector<uint8_t> sha256(std::span<const uint8_t> bytes)
      {
        std::vector<uint8_t> digest(32);
        // Starts at 0 and is set by OpenSSL to the number of bytes written, to which the vector is
        // then cut.
        unsigned int size = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
        digest.resize(size);
        return digest;
      }


      std::string lowered(std::string_view text)
      {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return out;
      }

      /// The body record: "inResponseTo", "responseXml", "remember" (member
      /// names matched without regard to case, null keeps the default, other
      /// members ignored).
      struct SamlLoginParameters
      {
        std::string inResponseTo;
        std::string responseXml;
        bool remember = false;
      };

      std::expected<SamlLoginParameters, std::string> parseSamlLoginParameters(std::string_view body)
      {
        // Runs on the raw text, so a deeply nested body is turned away before a tree is built for
        // it.
        if (!jsonDepthWithin(body, maxSamlBodyNesting))
          return std::unexpected(interop::format("JSON body is nested deeper than %v levels", maxSamlBodyNesting));
        nlohmann::json json;
        try
        {
          json = nlohmann::json::parse(body);
        }
        catch (const nlohmann::json::exception& error)
        {
          return std::unexpected(std::string(error.what()));
        }
        if (!json.is_object())
          return std::unexpected(interop::format("JSON body is a %v, not an object", json.type_name()));
        SamlLoginParameters parameters;
        // Members are visited in sorted key order. When two names differ only in case the later
        // one wins: "InResponseTo" sorts before "inResponseTo", so the second value stays.
        for (const auto& [key, value] : json.items())
        {
          const std::string name = lowered(key);
          // Comes before the type checks, so null is never reported as a wrong type.
          if (value.is_null())
            continue;
          if (name == "inresponseto" || name == "responsexml")
          {
            if (!value.is_string())
              return std::unexpected(
                interop::format("JSON member %q must be a string, not a %v", key, value.type_name()));
            (name == "inresponseto" ? parameters.inResponseTo : parameters.responseXml) = value.get<std::string>();
          }
          else if (name == "remember")
          {
            // No conversion is made: the string "true" or the number 1 is refused.
            if (!value.is_boolean())
              return std::unexpected(
                interop::format("JSON member %q must be a boolean, not a %v", key, value.type_name()));
            parameters.remember = value.get<bool>();
          }
        }
        return parameters;
      }

      // Serves as its own parser, so what parseHttpRequest stores is there for the getters and
      // apiCall of the same object. The settings are copied, so the handler does not depend on the
      // lifetime of the object they came from.
      class SamlLoginHandler final : public Handler, public HttpRequestParser
      {
      public:
        SamlLoginHandler(const RestapiFrontendSettings& settings, SamlCheckEnvironment environment)
          : m_idpEntitiyID(settings.IdpEntityID),
            m_idpCertSHA256Fingerprint(settings.IdpCertSHA256Fingerprint),
            m_consumerURL(settings.AcsURL),
            m_spEntityID(settings.SpEntityID),
            m_idpCertPEM(settings.IdpCertPEM),
            m_environment(std::move(environment))
        {
        }

        HttpRequestParser* parser() override { return this; }
        [[nodiscard]] BodyKind bodyKind() const override { return BodyKind::Text; }
        /// A signed answer with its certificate is some kilobytes; the
        /// bound leaves room for large assertions.
        [[nodiscard]] uint64_t bodyLimitWithoutToken() const override { return 256 << 10; }
        std::optional<Error> parseHttpRequest(const Request& request) override;
        [[nodiscard]] const std::string& authToken() const override { return m_authToken; }
        // The raw body, not the parameters of the call; apiCall builds those.
        [[nodiscard]] const std::string& parsedParams() const override { return m_params; }
        [[nodiscard]] const std::string& query() const override { return m_query; }

        [[nodiscard]] interop::ApiCall apiCall() const override
        {
          interop::ApiCall call;
          call.operation = interop::Operation::SamlLogin;
          call.params = interop::format("{\"email\":%q,\"remember\":%t}", m_emailAddress, m_remember);
          return call;
        }

      private:
        const std::string m_idpEntitiyID;
        const std::string m_idpCertSHA256Fingerprint;
        const std::string m_consumerURL;
        const std::string m_spEntityID;
        const std::string m_idpCertPEM;
        // Holds a plain pointer to the replay cache, so a cache passed in must outlive the
        // handler.
        const SamlCheckEnvironment m_environment;
        std::string m_params;
        std::string m_query;
        std::string m_authToken;
        std::string m_emailAddress;
        bool m_remember = false;
      };

      std::optional<Error> SamlLoginHandler::parseHttpRequest(const Request& request)
      {
        // The body as read by the server; no token: the login makes one.
        m_params = request.body;
        m_query = request.rawQuery;

        auto parameters = parseSamlLoginParameters(m_params);
        if (!parameters)
          return makeError(ErrorKind::InternalServerError, "%v", parameters.error());

        std::string certificate;
        // A configured PEM certificate wins, and the fingerprint is then not read. Without one,
        // the certificate inside the response is used, but only if its hash equals the configured
        // fingerprint.
        if (!m_idpCertPEM.empty())
          certificate = stripPEMArmor(m_idpCertPEM);
        else
        {
          // A copy, as the member is const. A fingerprint may be written with colons: "AB:CD"
          // becomes "ABCD" before decoding.
          std::string hex = m_idpCertSHA256Fingerprint;
          std::erase(hex, ':');
          auto expected = decodeHex(hex);
          // 32 bytes need 64 hex digits. A 40-digit value decodes to 20 bytes and is refused, and
          // an empty fingerprint is refused with 0 bytes. Both are reported as errors of the
          // settings, not of the request.
          if (expected && expected->size() != 32)
            expected = std::unexpected(interop::format("a SHA-256 hash has 32 bytes, not %v", expected->size()));
          if (!expected)
            return makeError(ErrorKind::InternalServerError, "Can't parse SHA256 hash from config: %v",
                             expected.error());
          auto found = getAssertionCertificate(parameters->responseXml, *expected);
          if (!found)
            return makeError(ErrorKind::BadRequest, "%v", found.error());
          certificate = std::move(*found);
        }

        // The certificate has to reach the check in the form of provider metadata, so a small
        // document is written around it and parsed again below.
        const std::string metadataXml = createIDPMetadataXML(certificate, m_idpEntitiyID);
        if (auto failure = saml::checkUrl(m_consumerURL))
          return makeError(ErrorKind::InternalServerError, "Can't parse ACS URL %v", *failure);
        auto metadata = saml::parseIdpMetadata(metadataXml);
        if (!metadata)
          return makeError(ErrorKind::InternalServerError, "Can't parse IPD metatada %v", metadata.error());

        saml::ServiceProvider sp{m_spEntityID, m_consumerURL, std::move(*metadata)};
        // A response used twice can be noticed only if logins share one cache, so the fallback is
        // the process-wide one and not a local object.
        saml::ReplayCache& cache = m_environment.replayCache ? *m_environment.replayCache : saml::ReplayCache::shared();
        const auto now = m_environment.now ? m_environment.now() : saml::Clock::now();
        auto assertion = saml::validateSamlResponse(sp, parameters->responseXml, parameters->inResponseTo, now, cache);
        if (!assertion)
          return makeError(ErrorKind::BadRequest, "%v", assertion.error());

        // These tests go from the outside in, so the message names the first part that is missing
        // or wrong: the subject, its NameID, the format, then the value.
        if (!assertion->hasSubject)
          return makeError(ErrorKind::BadRequest, "SAML assertion doesn't contain Subject");
        if (!assertion->hasNameId)
          return makeError(ErrorKind::BadRequest, "SAML assertion Subject doesn't have NameID");
        if (assertion->nameIdFormat != emailNameIdFormat)
          return makeError(ErrorKind::BadRequest, "SAML assertion Subject NameID is not an email");
        if (assertion->nameIdValue.empty())
          return makeError(ErrorKind::BadRequest, "SAML Subject NameID has empty value");

        // Set after the last check, so a refused response leaves both members unchanged.
        m_emailAddress = assertion->nameIdValue;
        m_remember = parameters->remember;
        return std::nullopt;
      }
    }
  }

  std::expected<std::unique_ptr<Handler>, Error> createSamlLoginHandler(const RestapiFrontendSettings& settings,
                                                                        SamlCheckEnvironment environment)
  {
    if (!settings.SamlEnabled)
      return std::unexpected(makeError(ErrorKind::Forbidden, "SAML authentication is disabled"));
    return std::make_unique<saml::SamlLoginHandler>(settings, std::move(environment));
  }

  // An empty environment makes parseHttpRequest fall back to the system clock and the shared
  // replay cache.
  std::expected<std::unique_ptr<Handler>, Error> createSamlLoginHandler(const RestapiFrontendSettings& settings)
  {
    return createSamlLoginHandler(settings, SamlCheckEnvironment{});
  }

  // Only finds the certificate and compares its hash; the signature value is not looked at here.
  // The nodes belong to doc, so the text is copied out before the function returns.
  std::expected<std::string, std::string> getAssertionCertificate(std::string_view responseXml,
                                                                  std::span<const uint8_t> expected)
  {
    auto doc = saml::parseXml(responseXml);
    if (!doc)
      return std::unexpected(doc.error());
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (!root)
      return std::unexpected(std::string("Response XML document has nil root"));
    const xmlNode* node = saml::firstChildElement(root, nullptr, "Assertion");
    if (!node)
      return std::unexpected(interop::format("Response XML doesn't contain %v", "Assertion"));
    // Goes down one level per name, with node as the parent for the next step, so the error names
    // the exact gap, such as "KeyInfo doesn't contain X509Data".
    for (const char* child : {"Signature", "KeyInfo", "X509Data", "X509Certificate"})
    {
      const xmlNode* next = saml::firstChildElement(node, nullptr, child);
      if (!next)
        return std::unexpected(interop::format("%v doesn't contain %v", saml::localName(node), child));
      node = next;
    }
    // The text pieces at the start of the element, up to its first child
    // of another kind.
    std::string text;
    for (const xmlNode* piece = node->children;
         piece && (piece->type == XML_TEXT_NODE || piece->type == XML_CDATA_SECTION_NODE); piece = piece->next)
      if (piece->content)
        text += reinterpret_cast<const char*>(piece->content);
    const std::string base64 = saml::withoutSpace(text);
    auto der = saml::decodeStandardBase64(base64);
    if (!der)
      return std::unexpected(interop::format("Can't decode certificate bytes: %v", der.error()));
    const auto got = saml::sha256(*der);
    // With four iterators std::equal also compares the lengths, so an expected hash of another
    // size is a mismatch and is not read past its end.
    if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end()))
      return std::unexpected(
        interop::format("Assertion certificate has invalid checksum. Expected: %x, got: %x", expected, got));
    // The text and not the decoded bytes, because createIDPMetadataXML writes it into XML as it
    // is.
    return base64;
  }

  std::string stripPEMArmor(std::string_view pem)
  {
    // The markers are erased in place. After an erase the search goes on at the same index, where
    // the following text has moved.
    std::string text(pem);
    for (const std::string_view marker : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"})
      for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.erase(at, marker.size());
    return saml::withoutSpace(text);
  }

  std::string createIDPMetadataXML(std::string_view certificateBase64, std::string_view entityId)
  {
    if (saml::initXmlSecurity())
      return {};
    const auto x = [](const char* text) { return reinterpret_cast<const xmlChar*>(text); };
    saml::XmlDoc doc(xmlNewDoc(x("1.0")));
    if (!doc)
      return {};
    // libxml2 wants zero-terminated text, which a string_view does not promise, so both values are
    // copied.
    const std::string entity(entityId);
    const std::string certificate(certificateBase64);
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("EntityDescriptor"), nullptr);
    if (!root)
      return {};
    // From here the document owns the root and what is added below it, so an early return frees
    // the whole tree through doc.
    xmlDocSetRootElement(doc.get(), root);
    xmlNs* md = xmlNewNs(root, x(saml::samlMetadataNs), x("md"));
    xmlSetNs(root, md);
    xmlNewProp(root, x("entityID"), x(entity.c_str()));
    xmlNode* descriptor = xmlNewChild(root, md, x("IDPSSODescriptor"), nullptr);
    xmlNode* keyDescriptor = descriptor ? xmlNewChild(descriptor, md, x("KeyDescriptor"), nullptr) : nullptr;
    if (!keyDescriptor)
      return {};
    xmlNewProp(keyDescriptor, x("use"), x("signing"));
    // With no namespace given, libxml2 lets the node inherit md from its parent. The ds
    // declaration hangs on this node, so the node must exist first and is switched to ds
    // afterwards.
    xmlNode* keyInfo = xmlNewChild(keyDescriptor, nullptr, x("KeyInfo"), nullptr);
    if (!keyInfo)
      return {};
    xmlNs* ds = xmlNewNs(keyInfo, x(saml::xmlDsigNs), x("ds"));
    xmlSetNs(keyInfo, ds);
    xmlNode* data = xmlNewChild(keyInfo, ds, x("X509Data"), nullptr);
    // xmlNewTextChild escapes characters such as & and <, while xmlNewChild would read an
    // ampersand as the start of an entity reference.
    if (!data || !xmlNewTextChild(data, ds, x("X509Certificate"), x(certificate.c_str())))
      return {};
    return saml::serializeXml(doc.get());
  }
}
