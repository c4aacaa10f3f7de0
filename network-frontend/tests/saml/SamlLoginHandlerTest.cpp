// The SAML login handler with responses signed at test time: the checks of
// the posted response, the configuration faults and the call it makes.
#include "saml/SamlTestSupport.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/saml/SamlLogin.hpp>
#include <restapi_frontend/saml/SamlLoginHandler.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace saml_login_handler_test
{
  using namespace saml_test;
  using restapi_frontend::Error;
  using restapi_frontend::ErrorKind;
  namespace saml = restapi_frontend::saml;

  // Posts SAML responses, signed when the test runs, through a real login handler and compares the
  // outcome with exact expected text. A test shapes a response, signs it with one of two key pairs
  // shared by the suite, wraps it in a JSON body and hands it to post(), which builds a new
  // handler for that call and returns its error or stores the resulting API call. The clock is a
  // fixed test time plus an offset, and the replay cache belongs to the single test, so these two
  // carry state from one post() to the next. An assertion ID accepted once is therefore refused
  // later in the same test unless the cache is replaced.
  class SamlLoginHandlerTest : public ::testing::Test
  {
  protected:
    // Runs once before the first test, so the key pairs are made once for the whole suite. The
    // folder comes first because both key pairs are created in it.
    static void SetUpTestSuite()
    {
      folder = std::make_unique<TempFolder>();
      idp = std::make_unique<KeyPair>(makeKeyPair(folder->path(), "idp"));
      other = std::make_unique<KeyPair>(makeKeyPair(folder->path(), "other"));
    }
    // Releases in the reverse order of dependence: the key pairs go before the folder they were
    // made in.
    static void TearDownTestSuite()
    {
      idp.reset();
      other.reset();
      folder.reset();
    }

    // The baseline that the response shapes fit; tests change one field of the returned copy.
    // Reads the shared key pair, so it works only after the suite's set-up has run.
    static restapi_frontend::RestapiFrontendSettings pemSettings()
    {
      restapi_frontend::RestapiFrontendSettings settings;
      settings.SamlEnabled = true;
      settings.IdpEntityID = idpEntityId;
      settings.AcsURL = acsUrl;
      settings.SpEntityID = spEntityId;
      settings.IdpCertPEM = idp->certificatePem;
      return settings;
    }

    // Clearing the PEM is what brings the fingerprint into use: with a PEM configured the
    // fingerprint is not even parsed. The certificate to verify with then has to come from the
    // posted document.
    static restapi_frontend::RestapiFrontendSettings fingerprintSettings(const std::string& fingerprint)
    {
      auto settings = pemSettings();
      settings.IdpCertPEM.clear();
      settings.IdpCertSHA256Fingerprint = fingerprint;
      return settings;
    }

    // An empty remember leaves the key out of the JSON altogether, which is a different input from
    // an explicit false. The default argument is an explicit false.
    static std::string body(const std::string& xml, std::optional<bool> remember = false,
                            const std::string& inResponseTo = requestId)
    {
      nlohmann::json json{{"inResponseTo", inResponseTo}, {"responseXml", xml}};
      if (remember)
        json["remember"] = *remember;
      return json.dump();
    }

    // Computed anew on each call, so a changed clockOffset takes effect without rebuilding
    // anything. testNow has to parse, as the result is dereferenced directly.
    saml::Clock::time_point now() const { return *saml::parseXmlDateTime(testNow) + clockOffset; }

    /// The parse result of one request with `bodyText` (nullopt: accepted,
    /// then `params` holds the call's parameters).
    std::optional<Error> post(const restapi_frontend::RestapiFrontendSettings& settings, const std::string& bodyText)
    {
      // The handler gets the clock as a callback and the cache as a plain pointer, so the fixture
      // keeps ownership. As the handler lives for this call only, a replay can be noticed only
      // through that cache.
      auto handler = restapi_frontend::createSamlLoginHandler(
        settings, restapi_frontend::SamlCheckEnvironment{[this] { return now(); }, replayCache.get()});
      // Configuration faults show up here, before there is a request. Returning them the same way
      // as parse errors lets a test check both kinds with one call.
      if (!handler)
        return handler.error();
      restapi_frontend::Request request;
      request.method = "POST";
      request.path = "/api/v1/users/login/saml";
      request.body = bodyText;
      // The parser must ask for the body as raw text, since the JSON is handed over as a string.
      EXPECT_EQ((*handler)->parser()->bodyKind(), restapi_frontend::BodyKind::Text);
      auto error = (*handler)->parser()->parseHttpRequest(request);
      if (!error)
      {
        // Taken only after a successful parse. After a refusal, call keeps whatever an earlier
        // post() left in it, so tests look at it only once they know there was no error.
        call = (*handler)->apiCall();
        // A login request has no session yet, so the parser must give an empty token.
        EXPECT_EQ((*handler)->parser()->authToken(), "");
      }
      return error;
    }

    /// "<status> <body>" of an error, or "accepted".
    static std::string describe(const std::optional<Error>& error)
    {
      // Joins status and body so that one string comparison checks both, and a failed test prints
      // the handler's actual message.
      return error ? std::to_string(error->httpStatus()) + " " + error->body : std::string("accepted");
    }

    // Builds the expected side from a real Error with the production escaping, so quotes in a
    // message are escaped alike on both sides and the status follows from the error kind.
    static std::string badRequest(const std::string& text)
    {
      return describe(Error{ErrorKind::BadRequest, restapi_frontend::formatAndEscape(text)});
    }

    // Signs with the identity provider's key, the one whose certificate pemSettings() configures.
    // Tests that need a foreign signature call makeResponse with the other key pair instead.
    std::string signedResponse(const ResponseShape& shape = {}) { return makeResponse(shape, *idp, folder->path()); }

    // Static because the suite's set-up and tear-down are static; the tests share these and do not
    // modify them.
    static inline std::unique_ptr<TempFolder> folder;
    static inline std::unique_ptr<KeyPair> idp;
    static inline std::unique_ptr<KeyPair> other;
    // Each test gets a new fixture object and so starts with an empty cache. Held by pointer so
    // that a test can swap in an empty one midway.
    std::unique_ptr<saml::ReplayCache> replayCache = std::make_unique<saml::ReplayCache>();
    std::chrono::seconds clockOffset{0};
    interop::ApiCall call;
  };

  // Covers the three states of remember: false, absent and true. An absent flag must lead to the
  // same call as false.
  TEST_F(SamlLoginHandlerTest, ValidResponseGivesTheSamlLoginCall)
  {
    for (const std::optional<bool> remember :
         {std::optional<bool>(false), std::optional<bool>(), std::optional<bool>(true)})
    {
      ResponseShape shape;
      // Gives the IDs id-assertion-0, id-assertion-2 and id-assertion-1 in loop order. With one ID
      // for all three, the second round would be refused as a replay.
      shape.assertionId = "id-assertion-" + std::to_string(remember ? int(*remember) : 2);
      const auto error = post(pemSettings(), body(signedResponse(shape), remember));
      ASSERT_FALSE(error) << error->body;
      EXPECT_EQ(call.operation, interop::Operation::SamlLogin);
      EXPECT_EQ(call.authToken, "");
      // Compares the serialized parameters as text, so key order and spacing count too. The email
      // is the NameID of the signed assertion.
      EXPECT_EQ(call.params, std::string("{\"email\":\"ada@example.test\",\"remember\":") +
                               (remember.value_or(false) ? "true" : "false") + "}");
    }
  }

  // A signature on the response alone is enough, and signatures on both levels do not disturb each
  // other.
  TEST_F(SamlLoginHandlerTest, SignedResponseAndBothSignedAreAccepted)
  {
    ResponseShape responseOnly;
    responseOnly.signResponse = true;
    responseOnly.signAssertion = false;
    EXPECT_EQ(describe(post(pemSettings(), body(signedResponse(responseOnly)))), "accepted");
    ResponseShape both;
    // The first response used the default assertion ID, which is now in the cache, so this one
    // needs its own.
    both.assertionId = "id-assertion-both";
    both.signResponse = true;
    EXPECT_EQ(describe(post(pemSettings(), body(signedResponse(both)))), "accepted");
  }

  // The switch is checked when the handler is created, so no request is needed and the otherwise
  // valid settings do not matter. The error is 403, not the 500 of a configuration fault.
  TEST_F(SamlLoginHandlerTest, DisabledSamlIsForbidden)
  {
    auto settings = pemSettings();
    settings.SamlEnabled = false;
    auto handler = restapi_frontend::createSamlLoginHandler(settings);
    ASSERT_FALSE(handler);
    EXPECT_EQ(handler.error().kind, ErrorKind::Forbidden);
    EXPECT_EQ(handler.error().httpStatus(), 403);
    EXPECT_EQ(handler.error().body, "{\"msg\":\"SAML authentication is disabled\"}");
  }

  // Faults in the JSON wrapper give 500, whereas faults in the SAML response inside it give 400.
  // The third text is an object, but it lacks both required strings and has a string for remember;
  // the last is a hundred unclosed arrays.
  TEST_F(SamlLoginHandlerTest, BodyThatIsNotAJsonObjectIsAnInternalError)
  {
    for (const std::string& text :
         std::vector<std::string>{"not json", "[1,2]", "{\"remember\":\"yes\"}", std::string(100, '[')})
    {
      const auto error = post(pemSettings(), text);
      ASSERT_TRUE(error) << text;
      EXPECT_EQ(error->httpStatus(), 500) << text;
      EXPECT_EQ(error->kind, ErrorKind::InternalServerError) << text;
    }
    // For an array the message names the JSON type that was found, so the exact text is checked
    // once.
    EXPECT_EQ(post(pemSettings(), "[1,2]")->body,
              restapi_frontend::formatAndEscape("JSON body is a array, not an object"));
  }

  TEST_F(SamlLoginHandlerTest, FingerprintWithColonsIsAccepted)
  {
    // Guards the test's own premise: without colons in the generated fingerprint, the test would
    // pass without covering them.
    ASSERT_NE(idp->sha256Fingerprint.find(':'), std::string::npos);
    const auto error = post(fingerprintSettings(idp->sha256Fingerprint), body(signedResponse()));
    ASSERT_FALSE(error) << error->body;
    EXPECT_EQ(call.params, "{\"email\":\"ada@example.test\",\"remember\":false}");
  }

  // The configured PEM takes precedence: neither of the other two sources of trust may be
  // consulted, or this login would fail.
  TEST_F(SamlLoginHandlerTest, ConfiguredPemLeavesTheFingerprintAndTheDocumentCertificateAlone)
  {
    // Only the response is signed, so the assertion carries no
    // certificate, and the fingerprint would not parse.
    auto settings = pemSettings();
    // Would give a configuration fault if anything tried to parse it.
    settings.IdpCertSHA256Fingerprint = "not hex";
    ResponseShape shape;
    shape.signResponse = true;
    shape.signAssertion = false;
    const auto error = post(settings, body(signedResponse(shape), true));
    ASSERT_FALSE(error) << error->body;
    EXPECT_EQ(call.params, "{\"email\":\"ada@example.test\",\"remember\":true}");
  }

  // The response is valid in each round, so the error can come only from the fingerprint. Colons
  // are separators and not counted: "ab:cd" is four digits, hence 2 bytes, while "abc" has an odd
  // three.
  TEST_F(SamlLoginHandlerTest, BadFingerprintIsAConfigurationFault)
  {
    for (const auto& [fingerprint, reason] :
         {std::pair{std::string("zz:01"), std::string("invalid hexadecimal byte \"z\" at offset 0")},
          std::pair{std::string("abc"), std::string("odd length hexadecimal text")},
          std::pair{std::string("ab:cd"), std::string("a SHA-256 hash has 32 bytes, not 2")}})
    {
      const auto error = post(fingerprintSettings(fingerprint), body(signedResponse()));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->httpStatus(), 500);
      EXPECT_EQ(error->body, restapi_frontend::formatAndEscape("Can't parse SHA256 hash from config: " + reason));
    }
  }

  // The response is correctly signed and carries a matching certificate, but that certificate is
  // not the configured one. The fingerprint comparison must refuse it, since the signature by
  // itself would verify.
  TEST_F(SamlLoginHandlerTest, CertificateOfAnotherKeyFailsTheFingerprint)
  {
    const std::string xml = makeResponse({}, *other, folder->path());
    const auto error = post(fingerprintSettings(idp->sha256Fingerprint), body(xml));
    ASSERT_TRUE(error);
    // The message prints both hashes as lower-case hexadecimal without colons, so the key pairs'
    // fingerprints are brought into that form first.
    std::string expected = idp->sha256Fingerprint;
    std::erase(expected, ':');
    for (char& c : expected)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    // The certificate found in the document belongs to the key that signed it, so its hash is the
    // one reported as got.
    std::string got = other->sha256Fingerprint;
    std::erase(got, ':');
    for (char& c : got)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(describe(error),
              badRequest("Assertion certificate has invalid checksum. Expected: " + expected + ", got: " + got));
  }

  // With a PEM configured, the signature is checked against that key and not against the
  // certificate in the document. The digest still matches here, so the failure is in the signature
  // value, unlike a response changed after signing.
  TEST_F(SamlLoginHandlerTest, SignatureByAnotherKeyIsRefusedAlsoWhenItCarriesItsCertificate)
  {
    const auto error = post(pemSettings(), body(makeResponse({}, *other, folder->path())));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::BadRequest);
    EXPECT_EQ(describe(error),
              badRequest("SAML signature is invalid: data do not match: details=EVP_VerifyFinal: signature "
                         "verification failed"));
  }

  TEST_F(SamlLoginHandlerTest, UnsignedResponseIsRefused)
  {
    ResponseShape shape;
    // Responses are signed only on the assertion by default, so switching this off leaves no
    // signature anywhere.
    shape.signAssertion = false;
    EXPECT_EQ(describe(post(pemSettings(), body(signedResponse(shape)))), badRequest("SAML response is not signed"));
  }

  // The signature value is untouched and still fits its own signed data; it is the digest of the
  // assertion that no longer agrees, which gives a different message from a wrong key.
  TEST_F(SamlLoginHandlerTest, ChangedAfterSigningIsRefused)
  {
    std::string xml = signedResponse();
    const size_t at = xml.find("ada@example.test");
    ASSERT_NE(at, std::string::npos);
    // Swaps three characters for three, so the XML stays well formed and only the signed content
    // differs.
    xml.replace(at, 3, "eve");
    const auto error = post(pemSettings(), body(xml));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::BadRequest);
    EXPECT_EQ(describe(error), badRequest("SAML signature is invalid: invalid data: data and digest do not match"));
  }

  // Each block rearranges one validly signed response so that an altered assertion or a misplaced
  // signature might be taken for the signed one. Exactly one assertion, one signature on it and a
  // reference to the very element that holds the signature are required.
  TEST_F(SamlLoginHandlerTest, WrappedAssertionsAreRefused)
  {
    const std::string valid = signedResponse();
    std::string withoutAssertion = valid;
    // cut() takes the piece out of its first argument and returns it, leaving a response shell
    // into which the variants are inserted.
    const std::string assertion = cut(withoutAssertion, "<saml:Assertion", "</saml:Assertion>");
    std::string evil = assertion;
    // evil keeps the original signature, which no longer matches its content; evilUnsigned below
    // has none.
    evil.replace(evil.find("ada@"), 3, "eve");
    std::string evilUnsigned = evil;
    cut(evilUnsigned, "<ds:Signature", "</ds:Signature>");
    // Starts from a fresh copy of the shell on each call, so the variants do not affect each
    // other. The position is just behind the closing Status tag, where the assertion belongs.
    const auto insertAfterStatus = [&](const std::string& text) {
      std::string xml = withoutAssertion;
      xml.insert(xml.find("</samlp:Status>") + std::string("</samlp:Status>").size(), text);
      return xml;
    };

    // The signed assertion kept beside an unsigned one of the same ID.
    EXPECT_EQ(describe(post(pemSettings(), body(insertAfterStatus(evilUnsigned + assertion)))),
              badRequest("SAML response contains 2 assertions, exactly one is allowed"));
    // The signed assertion hidden in an extension, the evil one in its place.
    EXPECT_EQ(describe(post(pemSettings(), body(insertAfterStatus("<samlp:Extensions>" + assertion +
                                                                  "</samlp:Extensions>" + evilUnsigned)))),
              badRequest("SAML response contains 2 assertions, exactly one is allowed"));
    // The assertion's signature moved up to the response.
    {
      std::string unsignedAssertion = assertion;
      const std::string signature = cut(unsignedAssertion, "<ds:Signature", "</ds:Signature>");
      std::string xml = insertAfterStatus(unsignedAssertion);
      // The first closing Issuer tag is the response's own, because the assertion comes after the
      // Status. The moved signature thus sits on the response while its reference still names the
      // assertion.
      xml.insert(xml.find("</saml:Issuer>") + std::string("</saml:Issuer>").size(), signature);
      EXPECT_EQ(describe(post(pemSettings(), body(xml))),
                badRequest("SAML signature Reference \"#id-assertion-1\" doesn't name the signed element "
                           "\"id-response-1\""));
    }
    // The signed assertion inside the signature's own Object.
    {
      std::string evilAssertion = evil;
      std::string signature = cut(evilAssertion, "<ds:Signature", "</ds:Signature>");
      // rfind picks the signature's last closing tag, so the Object becomes its final child. The
      // assertion inside it is nested deep but still counts towards the limit of one.
      signature.insert(signature.rfind("</ds:Signature>"), "<ds:Object>" + assertion + "</ds:Object>");
      evilAssertion.insert(evilAssertion.find("</saml:Issuer>") + std::string("</saml:Issuer>").size(), signature);
      EXPECT_EQ(describe(post(pemSettings(), body(insertAfterStatus(evilAssertion)))),
                badRequest("SAML response contains 2 assertions, exactly one is allowed"));
    }
    // An evil assertion with an ID of its own, signed by a signature
    // whose reference names the original's ID.
    {
      std::string renamed = evil;
      // 19 is the length of the replaced text ID="id-assertion-1" with its quotes. The signature's
      // reference has the form "#id-assertion-1" and is left as it was.
      renamed.replace(renamed.find("ID=\"id-assertion-1\""), 19, "ID=\"id-assertion-9\"");
      EXPECT_EQ(describe(post(pemSettings(), body(insertAfterStatus(renamed)))),
                badRequest("SAML signature Reference \"#id-assertion-1\" doesn't name the signed element "
                           "\"id-assertion-9\""));
    }
    // A second signature on the assertion.
    {
      std::string doubled = assertion;
      // Copies from the opening tag through the closing tag; 15 is the length of
      // "</ds:Signature>", which find() alone would leave out.
      const std::string signature = doubled.substr(doubled.find("<ds:Signature"), doubled.find("</ds:Signature>") + 15 -
                                                                                    doubled.find("<ds:Signature"));
      // Puts an identical copy before the first, so both are direct children of the assertion.
      // Even two genuine signatures are refused.
      doubled.insert(doubled.find("<ds:Signature"), signature);
      EXPECT_EQ(describe(post(pemSettings(), body(insertAfterStatus(doubled)))),
                badRequest("SAML Assertion has more than one Signature"));
    }
    // The original still passes.
    EXPECT_EQ(describe(post(pemSettings(), body(valid))), "accepted");
  }

  // Each case spoils one property of an otherwise valid response and is signed after the change,
  // so the signature holds and the refusal must come from the check of that property.
  TEST_F(SamlLoginHandlerTest, ClaimsThatDoNotFitAreRefused)
  {
    // The change is applied to a default shape; the reason is the plain message, which
    // badRequest() escapes and gives its status.
    struct Case
    {
      std::function<void(ResponseShape&)> change;
      std::string reason;
    };
    // The two time cases lie 120 s from the test time of 12:00:00, beyond the 90 s of tolerance:
    // 11:58:00 plus 90 s is 11:59:30, already past, and 12:02:00 minus 90 s is 12:00:30, still
    // ahead.
    const std::vector<Case> cases = {
      {[](ResponseShape& s) { s.audience = "https://other.example.test"; },
       "SAML assertion audience doesn't include \"https://sp.example.test/metadata\""},
      {[](ResponseShape& s) { s.destination = "https://evil.example.test/acs"; },
       "SAML response Destination \"https://evil.example.test/acs\" is not the ACS URL "
       "\"https://sp.example.test/api/v1/users/login/saml\""},
      {[](ResponseShape& s) { s.inResponseTo = "id-other-request"; },
       "SAML response InResponseTo \"id-other-request\" is not the expected \"id-request-4711\""},
      {[](ResponseShape& s) { s.responseIssuer = "https://evil.example.test"; },
       "SAML response Issuer \"https://evil.example.test\" is not the identity provider "
       "\"https://idp.example.test/metadata\""},
      {[](ResponseShape& s) { s.assertionIssuer = "https://evil.example.test"; },
       "SAML assertion Issuer \"https://evil.example.test\" is not the identity provider "
       "\"https://idp.example.test/metadata\""},
      {[](ResponseShape& s) { s.statusCode = "urn:oasis:names:tc:SAML:2.0:status:Requester"; },
       "SAML response status is not Success: urn:oasis:names:tc:SAML:2.0:status:Requester"},
      {[](ResponseShape& s) { s.notOnOrAfter = "2026-12-19T11:58:00Z"; },
       "SAML assertion expired at 2026-12-19T11:58:00Z"},
      {[](ResponseShape& s) { s.notBefore = "2026-12-19T12:02:00Z"; },
       "SAML assertion is not valid before 2026-12-19T12:02:00Z"},
      {[](ResponseShape& s) { s.nameIdFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified"; },
       "SAML assertion Subject NameID is not an email"},
      {[](ResponseShape& s) { s.nameId = ""; }, "SAML Subject NameID has empty value"},
      {[](ResponseShape& s) { s.withNameId = false; }, "SAML assertion Subject doesn't have NameID"},
      {[](ResponseShape& s) { s.withSubject = false; }, "SAML assertion doesn't contain Subject"},
      {[](ResponseShape& s) { s.prolog = "<!DOCTYPE samlp:Response [<!ENTITY x \"ada\">]>\n"; },
       "XML document must not contain a DOCTYPE"},
    };
    int number = 0;
    for (const auto& c : cases)
    {
      ResponseShape shape;
      // Each its own assertion: an accepted one is not taken twice.
      shape.assertionId = "id-case-" + std::to_string(++number);
      c.change(shape);
      // The DOCTYPE case is signed without it: xmlsec1 would refuse to
      // read the entity-free subset otherwise.
      std::string xml;
      if (!shape.prolog.empty())
      {
        // Copied before the shape is cleared, because the text is needed again after signing.
        const std::string prolog = shape.prolog;
        shape.prolog.clear();
        xml = signedResponse(shape);
        // Goes directly before the root element, the place where XML allows a DOCTYPE. It lies
        // outside the signed elements.
        xml.insert(xml.find("<samlp:Response"), prolog);
      }
      else
        xml = signedResponse(shape);
      EXPECT_EQ(describe(post(pemSettings(), body(xml))), badRequest(c.reason)) << c.reason;
    }
  }

  // Both limits are tested from each side by moving the clock and keeping the same signed XML, so
  // nothing but the time differs between acceptance and refusal.
  TEST_F(SamlLoginHandlerTest, ClockSkewOfNinetySeconds)
  {
    // Expired 60 s ago: inside the skew. 120 s ago: outside.
    ResponseShape shape;
    shape.notOnOrAfter = "2026-12-19T11:59:00Z";
    const std::string xml = signedResponse(shape);
    clockOffset = std::chrono::seconds(0);
    EXPECT_EQ(describe(post(pemSettings(), body(xml))), "accepted");
    // The same assertion is posted again, so an empty cache makes sure that the refusal is about
    // the time and not about a replay.
    replayCache = std::make_unique<saml::ReplayCache>();
    // The clock now reads 12:01:00, while 11:59:00 plus 90 s ends at 12:00:30.
    clockOffset = std::chrono::seconds(60);
    EXPECT_EQ(describe(post(pemSettings(), body(xml))), badRequest("SAML assertion expired at 2026-12-19T11:59:00Z"));

    // Valid from 60 s ahead: inside the skew. 120 s ahead: outside.
    ResponseShape early;
    // With the tolerance it is valid from 11:59:30, so 12:00:00 passes.
    early.notBefore = "2026-12-19T12:01:00Z";
    const std::string earlyXml = signedResponse(early);
    clockOffset = std::chrono::seconds(0);
    EXPECT_EQ(describe(post(pemSettings(), body(earlyXml))), "accepted");
    replayCache = std::make_unique<saml::ReplayCache>();
    // Sets the clock back to 11:59:00, which is 30 s before the tolerated start.
    clockOffset = std::chrono::seconds(-60);
    EXPECT_EQ(describe(post(pemSettings(), body(earlyXml))),
              badRequest("SAML assertion is not valid before 2026-12-19T12:01:00Z"));
  }

  // The two posts go through separate handlers, so the refusal shows that the used ID is kept in
  // the cache and not in the handler.
  TEST_F(SamlLoginHandlerTest, ReplayIsRefusedUntilTheAssertionExpires)
  {
    const std::string xml = signedResponse();
    EXPECT_EQ(describe(post(pemSettings(), body(xml))), "accepted");
    EXPECT_EQ(describe(post(pemSettings(), body(xml))),
              badRequest("SAML assertion \"id-assertion-1\" has already been used"));
    // The process-wide cache is another: the handler without a test
    // environment uses it.
    EXPECT_EQ(&saml::ReplayCache::shared(), &saml::ReplayCache::shared());
    // Shows that the fixture's cache is separate, so IDs accepted in these tests do not end up in
    // the process-wide one.
    EXPECT_NE(&saml::ReplayCache::shared(), replayCache.get());
  }

  TEST_F(SamlLoginHandlerTest, ConfigurationFaultsOfUrlAndCertificate)
  {
    auto settings = pemSettings();
    // "%zz" is not a valid percent escape. The fault is reported as one of the configuration
    // although the posted response is valid.
    settings.AcsURL = "https://sp.example.test/%zz";
    EXPECT_EQ(post(settings, body(signedResponse()))->body,
              restapi_frontend::formatAndEscape(
                "Can't parse ACS URL \"https://sp.example.test/%zz\": invalid URL escape \"%zz\""));
    settings = pemSettings();
    // The PEM frame is in order but what it holds is not a certificate, so the fault is found only
    // when the content is read as X.509.
    settings.IdpCertPEM = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    const auto error = post(settings, body(signedResponse()));
    ASSERT_TRUE(error);
    // Describing both sides compares the status as well, so a bad certificate in the settings must
    // be a 500 and not a 400 blamed on the request.
    EXPECT_EQ(describe(error),
              describe(Error{ErrorKind::InternalServerError,
                             restapi_frontend::formatAndEscape(
                               "Can't parse IPD metatada metadata X509Certificate is not an X.509 certificate")}));
  }
}
