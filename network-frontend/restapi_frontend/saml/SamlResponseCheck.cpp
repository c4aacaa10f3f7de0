/*
 * Checks a posted SAML response against the identity provider's metadata, and parses that
 * metadata. parseIdpMetadata collects the signing certificates in an IdpMetadata;
 * validateSamlResponse reads its copy in sp.idp, first settles which elements are signed, then
 * reads the claims, and last records the assertion ID in a ReplayCache. The order matters: IDs
 * have to be registered before signatures are verified, and the ID is recorded after every other
 * check. In the helpers that return an optional string, an empty optional means the check passed
 * and a string is the reason for refusal. The replay cache is the state shared between calls,
 * guarded by its mutex.
 */
#include <restapi_frontend/saml/SamlResponseCheck.hpp>

#include <restapi_frontend/saml/SamlXml.hpp>

#include <interop/Format.hpp>

#include <libxml/valid.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <tuple>

namespace restapi_frontend::saml
{
  namespace
  {
    constexpr const char* statusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
    constexpr const char* bearerMethod = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

    // Strips just the four characters XML counts as white space, whatever the locale.
    // Pretty-printed documents put line breaks around element text, so issuer, audience, name id
    // and times go through here before they are compared or parsed. Text of white space alone
    // becomes an empty string.
    std::string trimmed(std::string_view text)
    {
      const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
      while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
      while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
      return std::string(text);
    }

    // Decodes Base64 that may be wrapped over several lines. Empty input gives an empty vector,
    // not a failure, so a caller that needs data has to test for that as parseIdpMetadata does.
    std::optional<std::vector<uint8_t>> decodeBase64Text(std::string_view text)
    {
      std::string clean;
      for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
          clean += c;
      // EVP_DecodeBlock works on whole groups of four characters, and the buffer below is sized
      // from the same groups: 8 characters give room for 6 bytes.
      if (clean.size() % 4 != 0)
        return std::nullopt;
      std::vector<uint8_t> out(clean.size() / 4 * 3);
      if (clean.empty())
        return out;
      const int size =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
      if (size < 0)
        return std::nullopt;
      // EVP_DecodeBlock counts the bytes that padding stands for as decoded zeros. Eight
      // characters ending in "==" report 6 bytes, of which 4 are data; without the cut the result
      // would carry two extra zero bytes.
      size_t padding = 0;
      if (clean.ends_with("=="))
        padding = 2;
      else if (clean.ends_with("="))
        padding = 1;
      out.resize(size_t(size) - padding);
      return out;
    }

    /// An ID of the signed elements: an XML name without colon, so that a
    /// reference "#ID" can be nothing but a plain ID lookup.
    bool isPlainId(std::string_view id)
    {
      if (id.empty())
        return false;
      // The casts to unsigned char are needed because isalpha and isalnum are undefined for
      // negative values. Bytes from 0x80 up are parts of UTF-8 sequences and pass without being
      // decoded. So "_a1" is accepted, while "1a", "a:b" and anything with parentheses, as in an
      // XPointer expression, are refused.
      const auto first = static_cast<unsigned char>(id.front());
      if (!(std::isalpha(first) || first == '_' || first >= 0x80))
        return false;
      return std::all_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || u == '_' || u == '-' || u == '.' || u >= 0x80;
      });
    }

    // Deleter for the signature context. Destroying the context also destroys the key set as its
    // signKey, which is why verifyWith frees the key by hand on one path only.
    struct DSigCtxFree
    {
      void operator()(xmlSecDSigCtx* ctx) const { xmlSecDSigCtxDestroy(ctx); }
    };

    /// Verifies one Signature element with `certificate` as the only key.
    std::optional<std::string> verifyWith(xmlNode* signature, const std::vector<uint8_t>& certificate)
    {
      // Errors left over from earlier XML work would otherwise be reported by firstXmlError as the
      // reason for this attempt.
      clearXmlErrors();
      xmlSecKeyPtr key = xmlSecCryptoAppKeyLoadMemory(certificate.data(), static_cast<xmlSecSize>(certificate.size()),
                                                      xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr);
      if (!key)
        return "Can't load the identity provider's certificate: " + firstXmlError();
      std::unique_ptr<xmlSecDSigCtx, DSigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
      if (!ctx)
      {
        // Without a context nothing has taken ownership of the key yet. Once signKey is assigned,
        // the context owns it, and a further destroy would free it twice.
        xmlSecKeyDestroy(key);
        return std::string("Can't create a signature context");
      }
      // The key is set before the check, so the document's KeyInfo is never
      // read: a certificate the document carries cannot stand in for it.
      ctx->signKey = key;
      // References listed inside a Manifest are not processed; the one Reference that
      // checkSignature has matched to the signed element is what counts.
      ctx->flags = XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
      // Only same-document references: nothing is fetched.
      ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
      // Enabling a first transform turns the context's list into an allow list, so whatever is not
      // named is refused, SHA-1 signatures among them. The canonicalization methods are listed
      // here as well because SignedInfo's own method is checked against this list, separately from
      // the transforms of the Reference.
      const xmlSecTransformId signatureTransforms[] = {
        xmlSecTransformExclC14NId,    xmlSecTransformExclC14NWithCommentsId,
        xmlSecTransformInclC14NId,    xmlSecTransformInclC14NWithCommentsId,
        xmlSecTransformRsaSha256Id,   xmlSecTransformRsaSha384Id,
        xmlSecTransformRsaSha512Id,   xmlSecTransformEcdsaSha256Id,
        xmlSecTransformEcdsaSha384Id, xmlSecTransformEcdsaSha512Id};
      // The enveloped transform is needed because the Signature sits inside the element it signs
      // and has to be left out of the digest. XPath and XSLT are absent from the list, so a
      // Reference can't use them to select or rewrite what is digested.
      const xmlSecTransformId referenceTransforms[] = {xmlSecTransformEnvelopedId,
                                                       xmlSecTransformExclC14NId,
                                                       xmlSecTransformExclC14NWithCommentsId,
                                                       xmlSecTransformInclC14NId,
                                                       xmlSecTransformInclC14NWithCommentsId,
                                                       xmlSecTransformSha256Id,
                                                       xmlSecTransformSha384Id,
                                                       xmlSecTransformSha512Id};
      for (const auto id : signatureTransforms)
        if (xmlSecDSigCtxEnableSignatureTransform(ctx.get(), id) < 0)
          return std::string("Can't restrict the signature algorithms");
      for (const auto id : referenceTransforms)
        if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id) < 0)
          return std::string("Can't restrict the reference transforms");
      // A negative result means the signature could not be processed at all. A result of zero does
      // not mean it is valid: a wrong digest or signature value shows only in ctx->status, so both
      // tests are needed.
      if (xmlSecDSigCtxVerify(ctx.get(), signature) < 0)
      {
        const std::string reason = firstXmlError();
        return "SAML signature can't be verified: " + (reason.empty() ? std::string("unknown error") : reason);
      }
      if (ctx->status != xmlSecDSigStatusSucceeded)
      {
        const std::string reason = firstXmlError();
        return "SAML signature is invalid" + (reason.empty() ? std::string() : ": " + reason);
      }
      return std::nullopt;
    }

    /// The structural rules of one Signature element, then its verification
    /// by one of the identity provider's certificates.
    std::optional<std::string> checkSignature(xmlNode* signature, const std::string& signedId, const IdpMetadata& idp)
    {
      // The structure is checked before any cryptography. xmlsec alone would confirm that the
      // referenced data is intact, but not that this data is the element the caller goes on to
      // read; the single Reference and the URI comparison make that link.
      xmlNode* signedInfo = firstChildElement(signature, xmlDsigNs, "SignedInfo");
      if (!signedInfo)
        return std::string("SAML signature has no SignedInfo");
      const auto references = childElements(signedInfo, xmlDsigNs, "Reference");
      if (references.size() != 1)
        return interop::format("SAML signature must have exactly one Reference, it has %v", references.size());
      // A missing URI reads as an empty string and so can't equal "#" plus the ID. For signedId
      // "_r1" the only accepted value is "#_r1"; the whole-document form "" is refused too.
      const std::string uri = attribute(references.front(), "URI").value_or("");
      if (uri != "#" + signedId)
        return interop::format("SAML signature Reference %q doesn't name the signed element %q", uri, signedId);
      // With no certificates the loop below would not run, and the function would return a failure
      // with an empty reason.
      if (idp.signingCertificates.empty())
        return std::string("The identity provider has no signing certificate");
      std::string reason;
      // One matching certificate is enough, so a provider can publish an old and a new one while
      // it changes keys. If the first fails and the second verifies, the signature is accepted; if
      // none does, the reason given is that of the first certificate.
      for (const auto& certificate : idp.signingCertificates)
      {
        auto failure = verifyWith(signature, certificate);
        if (!failure)
          return std::nullopt;
        if (reason.empty())
          reason = *failure;
      }
      return reason;
    }

    // Checks the validity window on `node`, widened by clockSkew at both ends. A window from 12:00
    // to 12:05 is accepted from 12:00 minus the skew, inclusive, until 12:05 plus the skew,
    // exclusive. Either attribute may be absent, but one that is present and unreadable is a
    // failure. `what` serves the messages only.
    std::optional<std::string> checkTimes(const xmlNode* node, const char* what, Clock::time_point now,
                                          std::optional<Clock::time_point>& earliestExpiry)
    {
      if (const auto notBefore = attribute(node, "NotBefore"))
      {
        const auto time = parseXmlDateTime(*notBefore);
        if (!time)
          return interop::format("SAML %v has an invalid NotBefore time %q", what, *notBefore);
        if (now + clockSkew < *time)
          return interop::format("SAML %v is not valid before %v", what, *notBefore);
      }
      if (const auto notOnOrAfter = attribute(node, "NotOnOrAfter"))
      {
        const auto time = parseXmlDateTime(*notOnOrAfter);
        if (!time)
          return interop::format("SAML %v has an invalid NotOnOrAfter time %q", what, *notOnOrAfter);
        if (now - clockSkew >= *time)
          return interop::format("SAML %v expired at %v", what, *notOnOrAfter);
        // Keeps the smallest NotOnOrAfter over successive calls: 12:10 followed by 12:05 leaves
        // 12:05. The time is stored without the skew; validateSamlResponse adds it when it records
        // the assertion.
        if (!earliestExpiry || *time < *earliestExpiry)
          earliestExpiry = *time;
      }
      return std::nullopt;
    }

    // An exact, case-sensitive comparison after trimming: entity IDs are treated as plain strings,
    // so a trailing slash makes a different issuer.
    std::optional<std::string> checkIssuer(const xmlNode* issuer, const char* what, const std::string& idpEntityId)
    {
      const std::string value = trimmed(textContent(issuer));
      if (value != idpEntityId)
        return interop::format("SAML %v Issuer %q is not the identity provider %q", what, value, idpEntityId);
      return std::nullopt;
    }

    /// The bearer confirmations of the subject: when there are any, one of
    /// them must hold for this server, this request and `now`.
    std::optional<std::string> checkSubjectConfirmation(const xmlNode* subject, const ServiceProvider& sp,
                                                        std::string_view allowedRequestId, Clock::time_point now,
                                                        std::optional<Clock::time_point>& earliestExpiry)
    {
      const auto confirmations = childElements(subject, samlAssertionNs, "SubjectConfirmation");
      if (confirmations.empty())
        return std::nullopt;
      std::string reason;
      for (const xmlNode* confirmation : confirmations)
      {
        // A confirmation of another method doesn't fail the subject by itself. It is passed over,
        // and its reason is returned only if no later confirmation holds.
        if (attribute(confirmation, "Method").value_or("") != bearerMethod)
        {
          if (reason.empty())
            reason = "SAML SubjectConfirmation is not of the bearer method";
          continue;
        }
        const xmlNode* data = firstChildElement(confirmation, samlAssertionNs, "SubjectConfirmationData");
        std::optional<std::string> failure;
        // A fresh value for each confirmation, kept apart from earliestExpiry until this
        // confirmation has passed, so that one that was refused has no effect on how long the
        // assertion stays recorded.
        std::optional<Clock::time_point> expiry;
        if (data)
        {
          if (const auto recipient = attribute(data, "Recipient"); recipient && *recipient != sp.acsUrl)
            failure =
              interop::format("SAML SubjectConfirmationData Recipient %q is not the ACS URL %q", *recipient, sp.acsUrl);
          else if (const auto inResponseTo = attribute(data, "InResponseTo");
                   inResponseTo && *inResponseTo != allowedRequestId)
            failure = interop::format("SAML SubjectConfirmationData InResponseTo %q is not the expected %q",
                                      *inResponseTo, allowedRequestId);
          else
            failure = checkTimes(data, "SubjectConfirmationData", now, expiry);
        }
        if (!failure)
        {
          // Narrows the limit already taken from Conditions but does not extend it. With
          // Conditions ending at 12:05 and this confirmation at 12:10, the expiry stays 12:05.
          if (expiry && (!earliestExpiry || *expiry < *earliestExpiry))
            earliestExpiry = expiry;
          return std::nullopt;
        }
        if (reason.empty())
          reason = *failure;
      }
      return reason;
    }
  }

  // Reads the entity ID and the signing certificates from a metadata document whose root is a
  // single EntityDescriptor. Certificates from all its IDPSSODescriptor elements go into one list
  // in document order, which is the order checkSignature tries them in. One unreadable signing
  // certificate fails the whole document instead of being skipped.
  std::expected<IdpMetadata, std::string> parseIdpMetadata(std::string_view xml)
  {
    auto doc = parseXml(xml);
    if (!doc)
      return std::unexpected(doc.error());
    xmlNode* root = xmlDocGetRootElement(doc->get());
    if (!isElement(root, samlMetadataNs, "EntityDescriptor"))
      return std::unexpected(std::string("metadata root is not an EntityDescriptor"));
    IdpMetadata metadata;
    metadata.entityId = attribute(root, "entityID").value_or("");
    const auto descriptors = childElements(root, samlMetadataNs, "IDPSSODescriptor");
    if (descriptors.empty())
      return std::unexpected(std::string("metadata has no IDPSSODescriptor"));
    for (const xmlNode* descriptor : descriptors)
    {
      for (const xmlNode* keyDescriptor : childElements(descriptor, samlMetadataNs, "KeyDescriptor"))
      {
        // A KeyDescriptor without a `use` attribute serves both signing and encryption, so it is
        // kept; one marked for another use is ignored, and its certificate isn't even decoded.
        const auto use = attribute(keyDescriptor, "use");
        if (use && *use != "signing")
          continue;
        const xmlNode* keyInfo = firstChildElement(keyDescriptor, xmlDsigNs, "KeyInfo");
        for (const xmlNode* data : childElements(keyInfo, xmlDsigNs, "X509Data"))
        {
          for (const xmlNode* certificate : childElements(data, xmlDsigNs, "X509Certificate"))
          {
            auto der = decodeBase64Text(textContent(certificate));
            if (!der || der->empty())
              return std::unexpected(std::string("metadata X509Certificate is not Base64"));
            // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and
            // the vector's own data stays as it was. The parsed object only proves that the bytes
            // form a certificate; the DER bytes are what is stored, and verifyWith loads them
            // again.
            const unsigned char* p = der->data();
            X509* parsed = d2i_X509(nullptr, &p, long(der->size()));
            if (!parsed)
              return std::unexpected(std::string("metadata X509Certificate is not an X.509 certificate"));
            X509_free(parsed);
            metadata.signingCertificates.push_back(std::move(*der));
          }
        }
      }
    }
    if (metadata.signingCertificates.empty())
      return std::unexpected(std::string("metadata has no signing certificate"));
    return metadata;
  }

  // Checks that `url` is absolute, with a scheme and a host, and returns the reason if it is not.
  // Nothing is decoded or normalized.
  std::optional<std::string> checkUrl(std::string_view url)
  {
    if (url.empty())
      return std::string("empty URL");
    for (size_t i = 0; i < url.size(); ++i)
    {
      const auto u = static_cast<unsigned char>(url[i]);
      if (u < 0x20 || u == 0x7f)
        return interop::format("%q: invalid control character in URL", url);
      // An escape needs two hex digits after the percent sign. In "a%4" the sign is at index 1 and
      // 1 + 2 reaches the size 3, so it is refused before url[i + 2] is read. The std::min keeps
      // the quoted piece within the text, here "%4".
      if (u == '%' && (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                       !std::isxdigit(static_cast<unsigned char>(url[i + 2]))))
        return interop::format("%q: invalid URL escape %q", url, url.substr(i, std::min<size_t>(3, url.size() - i)));
    }
    const size_t colon = url.find(':');
    // Ruling out a colon at index 0 also guarantees a non-empty scheme, which scheme.front() below
    // relies on.
    if (colon == 0 || colon == std::string_view::npos)
      return interop::format("%q: missing protocol scheme", url);
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
      return interop::format("%q: first path segment in URL cannot contain colon", url);
    const std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/')
      return interop::format("%q: URL has no host", url);
    return std::nullopt;
  }

  // Parses an XML date and time into a time point in UTC, with a cursor `pos` that moves over the
  // trimmed text. Anything malformed, out of range or left over gives an empty result, which
  // checkTimes turns into a refusal.
  std::optional<Clock::time_point> parseXmlDateTime(std::string_view text)
  {
    const std::string value = trimmed(text);
    size_t pos = 0;
    // Reads exactly `digits` decimal digits and moves the cursor only on success. The fixed width
    // means "2024-1-05" is refused: the month field would read "1-".
    const auto number = [&](size_t digits, int& out) -> bool {
      if (pos + digits > value.size())
        return false;
      out = 0;
      for (size_t i = 0; i < digits; ++i)
      {
        const char c = value[pos + i];
        if (c < '0' || c > '9')
          return false;
        out = out * 10 + (c - '0');
      }
      pos += digits;
      return true;
    };
    const auto expect = [&](char c) -> bool {
      if (pos < value.size() && value[pos] == c)
      {
        ++pos;
        return true;
      }
      return false;
    };
    int year, month, day, hour, minute, second;
    if (!number(4, year) || !expect('-') || !number(2, month) || !expect('-') || !number(2, day) || !expect('T') ||
        !number(2, hour) || !expect(':') || !number(2, minute) || !expect(':') || !number(2, second))
      return std::nullopt;
    std::chrono::nanoseconds fraction{0};
    if (expect('.'))
    {
      // The first digit is worth 100,000,000 ns and each further one a tenth of that, so ".25"
      // gives 200,000,000 + 50,000,000 ns. After nine digits the scale is 0: more digits are
      // consumed but add nothing, and the sum can't overflow. A dot with no digit after it is
      // refused below.
      int64_t scale = 100000000;
      const size_t start = pos;
      while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9')
      {
        fraction += std::chrono::nanoseconds((value[pos] - '0') * scale);
        scale /= 10;
        ++pos;
      }
      if (pos == start)
        return std::nullopt;
    }
    // The offset is what local time is ahead of UTC, so it is subtracted later: 12:00:00+02:00
    // gives 120 minutes and becomes 10:00:00 UTC. A time without any zone keeps offset 0 and is
    // read as UTC.
    std::chrono::minutes offset{0};
    if (expect('Z'))
    {
    }
    else if (pos < value.size() && (value[pos] == '+' || value[pos] == '-'))
    {
      const bool negative = value[pos] == '-';
      ++pos;
      int offsetHours, offsetMinutes;
      if (!number(2, offsetHours) || !expect(':') || !number(2, offsetMinutes) || offsetHours > 14 ||
          offsetMinutes > 59)
        return std::nullopt;
      offset = std::chrono::minutes(offsetHours * 60 + offsetMinutes);
      if (negative)
        offset = -offset;
    }
    if (pos != value.size())
      return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                           std::chrono::day(unsigned(day))};
    // date.ok() knows the length of each month, so 30 February is refused rather than carried into
    // March. Hour 24 and a leap second written as 60 are refused as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
      return std::nullopt;
    // Whole seconds first (64-bit seconds hold every four-digit year): the
    // clock's own count (nanoseconds) holds only about 292 years each side of
    // 1970, so a date outside that is refused instead of overflowing.
    const std::chrono::seconds whole = (std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                        std::chrono::minutes(minute) + std::chrono::seconds(second) - offset)
                                         .time_since_epoch();
    constexpr auto latest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
    constexpr auto earliest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min());
    if (whole < earliest || whole > latest)
      return std::nullopt;
    const auto base = std::chrono::duration_cast<Clock::duration>(whole);
    const auto part = std::chrono::duration_cast<Clock::duration>(fraction);
    // Whole seconds may fit while the fraction no longer does. With a nanosecond clock the last
    // full second is 9223372036, which leaves 854,775,807 ns; a fraction of .9 would pass the
    // maximum. Before 1970 the fraction moves the value towards zero, so it can't overflow there.
    if (base > Clock::duration::zero() && part > Clock::duration::max() - base)
      return std::nullopt;
    return Clock::time_point(base + part);
  }

  // Records `id` until `expiry`, or returns the reason it can't. Lookup and insertion happen under
  // one lock, so of two simultaneous calls with the same ID only one succeeds. The two maps mirror
  // each other, by ID for the lookup and by expiry for the clean-up, and have to be changed
  // together.
  std::optional<std::string> ReplayCache::remember(const std::string& id, Clock::time_point expiry,
                                                   Clock::time_point now)
  {
    std::lock_guard lock(m_mutex);
    // Forget what has expired.
    while (!m_byExpiry.empty() && m_byExpiry.begin()->first <= now)
    {
      m_expiryById.erase(m_byExpiry.begin()->second);
      m_byExpiry.erase(m_byExpiry.begin());
    }
    if (m_expiryById.contains(id))
      return interop::format("SAML assertion %q has already been used", id);
    // A full cache refuses the new assertion instead of dropping an old one, since a dropped ID
    // could be used again while its assertion is still valid.
    if (m_expiryById.size() >= m_capacity)
      return interop::format("SAML assertion %q can't be recorded: %v assertions are still valid", id,
                             m_expiryById.size());
    m_expiryById.emplace(id, expiry);
    m_byExpiry.emplace(expiry, id);
    return std::nullopt;
  }

  // One cache for the whole process, created on first use; C++ makes that initialization
  // thread-safe. Callers have to share an instance to notice each other's assertions.
  ReplayCache& ReplayCache::shared()
  {
    static ReplayCache cache;
    return cache;
  }

  // Runs all the checks on one response and returns the claims of its assertion, or the first
  // reason for refusal. `allowedRequestId` is the ID the response must answer; when it is empty, a
  // response without InResponseTo matches. Success has a side effect: the assertion is recorded in
  // `replayCache`, so a second call with the same response fails while the entry lasts.
  std::expected<AcceptedAssertion, std::string> validateSamlResponse(const ServiceProvider& sp,
                                                                     std::string_view responseXml,
                                                                     std::string_view allowedRequestId,
                                                                     Clock::time_point now, ReplayCache& replayCache)
  {
    using std::unexpected;
    auto parsed = parseXml(responseXml);
    if (!parsed)
      return unexpected(parsed.error());
    xmlDoc* doc = parsed->get();

    // The document must read the same after being written and read again:
    // what the signature check sees is what a second reader would see.
    {
      // Canonical forms are compared, not the raw text, because harmless differences such as
      // attribute order or quote style would otherwise count. A failure to write, parse or
      // canonicalize the copy is refused in the same way as a difference.
      const auto canonical = canonicalXml(doc);
      auto again = parseXml(serializeXml(doc));
      const auto canonicalAgain = again ? canonicalXml(again->get()) : std::nullopt;
      if (!canonical || !canonicalAgain || *canonical != *canonicalAgain)
        return unexpected(std::string("SAML response doesn't read the same after being written again"));
    }

    xmlNode* response = xmlDocGetRootElement(doc);
    if (!isElement(response, samlProtocolNs, "Response"))
      return unexpected(std::string("SAML document is not a Response"));

    // IDs: no attribute counts as an ID but the ID attributes of the
    // Response and its Assertion, registered here (libxml2 would take
    // xml:id attributes as IDs too).
    const auto elements = allElements(response);
    // This has to come before the two xmlAddID calls further down: an ID already in the document's
    // table would make them fail as duplicates, or let a "#ID" reference resolve to some other
    // element.
    for (xmlNode* element : elements)
      for (xmlAttr* attr = element->properties; attr; attr = attr->next)
        if (attr->atype == XML_ATTRIBUTE_ID)
          xmlRemoveID(doc, attr);

    std::vector<xmlNode*> assertions;
    std::vector<xmlNode*> signatures;
    // The search covers every depth, not just the children of the Response, so an Assertion or
    // Signature tucked away in an extension element is counted and refused, not silently ignored.
    for (xmlNode* element : elements)
    {
      if (element != response && isElement(element, samlProtocolNs, "Response"))
        return unexpected(std::string("SAML Response contains another Response"));
      if (isElement(element, samlAssertionNs, "EncryptedAssertion"))
        return unexpected(std::string("SAML response contains an EncryptedAssertion, which is not supported"));
      if (isElement(element, samlAssertionNs, "Assertion"))
        assertions.push_back(element);
      if (isElement(element, xmlDsigNs, "Signature"))
        signatures.push_back(element);
    }
    if (assertions.empty())
      return unexpected(std::string("SAML response doesn't contain an Assertion"));
    if (assertions.size() > 1)
      return unexpected(
        interop::format("SAML response contains %v assertions, exactly one is allowed", assertions.size()));
    xmlNode* assertion = assertions.front();
    // Together with the count above, this leaves a single place the claims can come from, and
    // makes sure that a signature over the Response covers the Assertion too.
    if (assertion->parent != response)
      return unexpected(std::string("SAML Assertion is not a child of the Response"));

    const std::string responseId = attribute(response, "ID").value_or("");
    const std::string assertionId = attribute(assertion, "ID").value_or("");
    for (const auto& [element, id, what] :
         {std::tuple{response, responseId, "Response"}, std::tuple{assertion, assertionId, "Assertion"}})
    {
      if (!isPlainId(id))
        return unexpected(interop::format("SAML %v ID %q is not a valid ID", what, id));
      // Signature references are resolved through the document's ID table, so both elements are
      // entered before checkSignature runs. xmlAddID returns null for an ID already present, which
      // is how a Response and an Assertion with the same ID are caught.
      xmlAttr* attr = xmlHasProp(element, reinterpret_cast<const xmlChar*>("ID"));
      if (!attr || !xmlAddID(nullptr, doc, reinterpret_cast<const xmlChar*>(id.c_str()), attr))
        return unexpected(interop::format("SAML response uses the ID %q twice", id));
    }

    // Signatures: only as a direct child of the Response or the Assertion,
    // at most one each, at least one in all; each present must verify.
    xmlNode* responseSignature = nullptr;
    xmlNode* assertionSignature = nullptr;
    for (xmlNode* signature : signatures)
    {
      // `slot` points at the variable for the signature's parent, so one test for a second
      // signature serves both cases.
      xmlNode** slot = nullptr;
      if (signature->parent == response)
        slot = &responseSignature;
      else if (signature->parent == assertion)
        slot = &assertionSignature;
      else
        return unexpected(std::string("SAML response has a Signature outside the Response and Assertion elements"));
      if (*slot)
        return unexpected(interop::format("SAML %v has more than one Signature", localName(signature->parent)));
      *slot = signature;
    }
    if (!responseSignature && !assertionSignature)
      return unexpected(std::string("SAML response is not signed"));
    // When both signatures are present, both have to verify; a good one doesn't make up for a bad
    // one.
    if (responseSignature)
      if (auto failure = checkSignature(responseSignature, responseId, sp.idp))
        return unexpected(*failure);
    if (assertionSignature)
      if (auto failure = checkSignature(assertionSignature, assertionId, sp.idp))
        return unexpected(*failure);

    // The response.
    const std::string destination = attribute(response, "Destination").value_or("");
    // A missing Destination reads as an empty string, so it fails against any ACS URL that isn't
    // empty. The comparison is exact, without URL normalization.
    if (destination != sp.acsUrl)
      return unexpected(interop::format("SAML response Destination %q is not the ACS URL %q", destination, sp.acsUrl));
    const std::string inResponseTo = attribute(response, "InResponseTo").value_or("");
    if (inResponseTo != allowedRequestId)
      return unexpected(
        interop::format("SAML response InResponseTo %q is not the expected %q", inResponseTo, allowedRequestId));
    // The Issuer is optional on the Response but has to match when it is there. The Assertion's
    // Issuer, checked further down, is mandatory.
    if (const xmlNode* issuer = firstChildElement(response, samlAssertionNs, "Issuer"))
      if (auto failure = checkIssuer(issuer, "response", sp.idp.entityId))
        return unexpected(*failure);
    const xmlNode* status = firstChildElement(response, samlProtocolNs, "Status");
    const xmlNode* statusCode = firstChildElement(status, samlProtocolNs, "StatusCode");
    if (!statusCode)
      return unexpected(std::string("SAML response has no StatusCode"));
    // Only the top-level StatusCode decides. The StatusMessage is added in parentheses when it
    // isn't empty, to give the log or the user the provider's own explanation.
    if (const std::string code = attribute(statusCode, "Value").value_or(""); code != statusSuccess)
    {
      const std::string message = trimmed(textContent(firstChildElement(status, samlProtocolNs, "StatusMessage")));
      return unexpected(interop::format("SAML response status is not Success: %v%v", code,
                                        message.empty() ? std::string() : " (" + message + ")"));
    }

    // The assertion: every claim below is read from it, and it is covered
    // by its own signature or by the response's.
    const xmlNode* assertionIssuer = firstChildElement(assertion, samlAssertionNs, "Issuer");
    if (!assertionIssuer)
      return unexpected(std::string("SAML assertion has no Issuer"));
    if (auto failure = checkIssuer(assertionIssuer, "assertion", sp.idp.entityId))
      return unexpected(*failure);

    // Filled by checkTimes from Conditions and then narrowed by the subject confirmation that
    // holds; it ends up as the time the replay cache works with.
    std::optional<Clock::time_point> expiry;
    const auto conditionsList = childElements(assertion, samlAssertionNs, "Conditions");
    if (conditionsList.size() != 1)
      return unexpected(std::string("SAML assertion must have one Conditions element"));
    const xmlNode* conditions = conditionsList.front();
    if (auto failure = checkTimes(conditions, "assertion", now, expiry))
      return unexpected(*failure);
    const auto restrictions = childElements(conditions, samlAssertionNs, "AudienceRestriction");
    if (restrictions.empty())
      return unexpected(std::string("SAML assertion has no AudienceRestriction"));
    // Every restriction has to name this service, but one matching Audience within each is enough.
    // With one restriction listing A and this service and a second listing only B, the assertion
    // is refused because of the second.
    for (const xmlNode* restriction : restrictions)
    {
      const auto audiences = childElements(restriction, samlAssertionNs, "Audience");
      if (std::none_of(audiences.begin(), audiences.end(),
                       [&](const xmlNode* audience) { return trimmed(textContent(audience)) == sp.entityId; }))
        return unexpected(interop::format("SAML assertion audience doesn't include %q", sp.entityId));
    }

    // A missing Subject or NameID isn't refused here. The flags tell the caller which of the two
    // was found, so an absent NameID can be told from an empty one.
    AcceptedAssertion accepted;
    accepted.assertionId = assertionId;
    if (const xmlNode* subject = firstChildElement(assertion, samlAssertionNs, "Subject"))
    {
      accepted.hasSubject = true;
      if (auto failure = checkSubjectConfirmation(subject, sp, allowedRequestId, now, expiry))
        return unexpected(*failure);
      if (const xmlNode* nameId = firstChildElement(subject, samlAssertionNs, "NameID"))
      {
        accepted.hasNameId = true;
        accepted.nameIdFormat = attribute(nameId, "Format").value_or("");
        accepted.nameIdValue = trimmed(textContent(nameId));
      }
    }

    // Replays: the ID stays recorded until the assertion expires; one
    // without any expiry cannot be told from its replay for good.
    if (!expiry)
      return unexpected(std::string("SAML assertion has no NotOnOrAfter time"));
    // The skew is added because checkTimes goes on accepting a NotOnOrAfter time until that time
    // plus the skew; an entry dropped at the bare time would be forgotten too early. Recording
    // comes last so that a response refused by an earlier check doesn't use up the ID.
    if (auto failure = replayCache.remember(assertionId, *expiry + clockSkew, now))
      return unexpected(*failure);
    return accepted;
  }
}
