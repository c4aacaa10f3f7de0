// The pieces of the SAML check: the certificate taken from a response, the
// metadata written and read, times, URLs, the replay cache, and refusals
// that need a response built by hand.
#include "saml/SamlTestSupport.hpp"

#include <restapi_frontend/saml/SamlLogin.hpp>
#include <restapi_frontend/saml/SamlResponseCheck.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace saml_response_check_test
{
  using namespace saml_test;
  namespace saml = restapi_frontend::saml;
  using namespace std::chrono_literals;

  // The suite makes one key pair and reuses it in each test, because makeKeyPair runs the openssl
  // command line. Tests go through check and refusal, which use this shared identity, or build
  // their own ServiceProvider when they need another key.
  class SamlResponseCheckTest : public ::testing::Test
  {
  protected:
    // The folder comes first because makeKeyPair writes the key and certificate files into its
    // path.
    static void SetUpTestSuite()
    {
      folder = std::make_unique<TempFolder>();
      idp = std::make_unique<KeyPair>(makeKeyPair(folder->path(), "idp"));
    }
    static void TearDownTestSuite()
    {
      // This is the reverse of the setup order. Destroying the folder deletes the files that the
      // key pair's paths name, so the pair goes first.
      idp.reset();
      folder.reset();
    }

    // The metadata is written by createIDPMetadataXML and read back by parseIdpMetadata, so a test
    // that uses this provider depends on both functions agreeing.
    static saml::ServiceProvider serviceProvider()
    {
      auto metadata = saml::parseIdpMetadata(
        restapi_frontend::createIDPMetadataXML(restapi_frontend::stripPEMArmor(idp->certificatePem), idpEntityId));
      EXPECT_TRUE(metadata) << metadata.error();
      // value_or keeps a failed parse from being dereferenced: the expectation above records the
      // error and the test goes on with empty metadata. The error text is streamed only on
      // failure, when error() may be called.
      return saml::ServiceProvider{spEntityId, acsUrl, metadata.value_or(saml::IdpMetadata{})};
    }

    // The time is fixed to testNow rather than read from the system clock, so the validity dates
    // written into the responses don't go stale.
    static std::expected<saml::AcceptedAssertion, std::string> check(const std::string& xml)
    {
      // A new cache for each call lets one response be checked repeatedly without being refused as
      // a replay. Tests of replay must hold a cache of their own.
      saml::ReplayCache cache;
      return saml::validateSamlResponse(serviceProvider(), xml, requestId, *saml::parseXmlDateTime(testNow), cache);
    }

    /// The reason `xml` is refused, or "accepted".
    static std::string refusal(const std::string& xml)
    {
      auto result = check(xml);
      return result ? std::string("accepted") : result.error();
    }

    // Digests the decoded certificate bytes, not the base64 text, since getAssertionCertificate
    // compares its checksum with the digest of the decoded bytes.
    static std::vector<uint8_t> certificateSha256()
    {
      const std::string base64 = restapi_frontend::stripPEMArmor(idp->certificatePem);
      std::vector<uint8_t> der(base64.size());
      const int size =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()), int(base64.size()));
      // EVP_DecodeBlock counts padding as zero bytes, so they are cut off before hashing. For
      // "QUJDRA==" it returns 6 and two "=" take off 2, which leaves the 4 bytes "ABCD". Without
      // this the digest would cover extra zeros.
      der.resize(size_t(size) - (base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0));
      std::vector<uint8_t> digest(32);
      EVP_Digest(der.data(), der.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
      return digest;
    }

    // These are static because SetUpTestSuite runs before any fixture object exists. They are set
    // only between suite setup and teardown.
    static inline std::unique_ptr<TempFolder> folder;
    static inline std::unique_ptr<KeyPair> idp;
  };

  TEST_F(SamlResponseCheckTest, AssertionCertificateIsTakenFromTheAssertionSignature)
  {
    // The empty shape stands for the default response, whose assertion is signed. The certificate
    // in it was put there by xmlsec1 during signing.
    const std::string xml = makeResponse({}, *idp, folder->path());
    auto found = restapi_frontend::getAssertionCertificate(xml, certificateSha256());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, restapi_frontend::stripPEMArmor(idp->certificatePem));
  }

  // The cases walk down the path Assertion, Signature, KeyInfo, X509Data, X509Certificate and stop
  // one element deeper each time, so each error names the first missing step. Decoding and
  // checksum faults follow once the path is complete.
  TEST_F(SamlResponseCheckTest, AssertionCertificateFaults)
  {
    // Only the Assertion is given a namespace. Signature and the elements under it are written
    // without one, and the expected errors show that they are still found.
    const std::string ns = " xmlns:s=\"urn:oasis:names:tc:SAML:2.0:assertion\"";
    const std::string chain = "<R" + ns + "><s:Assertion><Signature><KeyInfo><X509Data><X509Certificate>";
    // In the second case the Assertion is a grandchild of the root and doesn't count. The offset 5
    // in the base64 error is counted after white space is dropped: "!" is at 6 in "QUJD R!==" but
    // at 5 in "QUJDR!==". The line break and spaces in the next value are dropped too, so it
    // decodes to "ABCABC" and gets as far as the checksum.
    const std::vector<std::pair<std::string, std::string>> cases = {
      {"<R/>", "Response XML doesn't contain Assertion"},
      {"<R" + ns + "><x><s:Assertion/></x></R>", "Response XML doesn't contain Assertion"},
      {"<R" + ns + "><s:Assertion><x/></s:Assertion></R>", "Assertion doesn't contain Signature"},
      {"<R" + ns + "><s:Assertion><Signature/></s:Assertion></R>", "Signature doesn't contain KeyInfo"},
      {"<R" + ns + "><s:Assertion><Signature><KeyInfo/></Signature></s:Assertion></R>",
       "KeyInfo doesn't contain X509Data"},
      {"<R" + ns + "><s:Assertion><Signature><KeyInfo><X509Data/></KeyInfo></Signature></s:Assertion></R>",
       "X509Data doesn't contain X509Certificate"},
      {chain + "QUJD R!==</X509Certificate></X509Data></KeyInfo></Signature></s:Assertion></R>",
       "Can't decode certificate bytes: illegal base64 data at input byte 5"},
      {chain + "QUJD\n  QUJD</X509Certificate></X509Data></KeyInfo></Signature></s:Assertion></R>",
       "Assertion certificate has invalid checksum. Expected: 0102, got: "
       "babd6736192360b0e254b13f0eb5da9a9e17ed31bccf54b38ae8132d0515f43a"},
      {"<!DOCTYPE R><R/>", "XML document must not contain a DOCTYPE"},
    };
    // Two bytes can't equal a 32-byte SHA-256 digest, so the case that decodes must fail at the
    // comparison. They appear in the message as the hex text 0102.
    const std::vector<uint8_t> expected = {1, 2};
    for (const auto& [xml, error] : cases)
    {
      auto found = restapi_frontend::getAssertionCertificate(xml, expected);
      ASSERT_FALSE(found) << xml;
      EXPECT_EQ(found.error(), error) << xml;
    }
    // Only the start of this message is compared, so the test doesn't depend on the wording of the
    // detail after the colon.
    auto broken = restapi_frontend::getAssertionCertificate("<R><unclosed></R>", expected);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("XML document is not well-formed: ")) << broken.error();
  }

  TEST_F(SamlResponseCheckTest, MetadataIsWrittenAsTheIdentityProviderDescribesItself)
  {
    // The entity ID holds an ampersand and quotes to show that they are escaped inside the
    // attribute. Unescaped, the quote would end entityID early.
    EXPECT_EQ(restapi_frontend::createIDPMetadataXML("QUJD", "https://idp.example.test/?a=1&b=\"2\""),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
              "entityID=\"https://idp.example.test/?a=1&amp;b=&quot;2&quot;\"><md:IDPSSODescriptor>"
              "<md:KeyDescriptor use=\"signing\"><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
              "<ds:X509Data><ds:X509Certificate>QUJD</ds:X509Certificate></ds:X509Data></ds:KeyInfo>"
              "</md:KeyDescriptor></md:IDPSSODescriptor></md:EntityDescriptor>\n");
    // Reads the suite's own certificate back. The size is asserted to be one, so a certificate
    // that was lost or listed twice shows here.
    const auto metadata = serviceProvider().idp;
    EXPECT_EQ(metadata.entityId, idpEntityId);
    ASSERT_EQ(metadata.signingCertificates.size(), 1u);
  }

  TEST_F(SamlResponseCheckTest, PemArmorIsStripped)
  {
    // Carriage returns, line feeds, tabs and inner spaces all go, along with the BEGIN and END
    // lines.
    EXPECT_EQ(
      restapi_frontend::stripPEMArmor("-----BEGIN CERTIFICATE-----\r\nQU JD\n\tRA==\n-----END CERTIFICATE-----\n"),
      "QUJDRA==");
    // Two blocks are joined into one string with nothing between them. The result is still one
    // base64 text because the first block, "QUJD", has no padding.
    EXPECT_EQ(restapi_frontend::stripPEMArmor(
                "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nRA==\n"
                "-----END CERTIFICATE-----"),
              "QUJDRA==");
  }

  TEST_F(SamlResponseCheckTest, XmlDateTimes)
  {
    // The instant that the accepted spellings below are compared with. It is itself checked
    // against calendar arithmetic first, so an error common to all of them can't hide.
    const auto base = *saml::parseXmlDateTime("2026-12-19T12:00:00Z");
    EXPECT_EQ(base.time_since_epoch(),
              std::chrono::sys_days(std::chrono::year(2026) / 12 / 19).time_since_epoch() + 12h);
    EXPECT_EQ(*saml::parseXmlDateTime("2026-12-19T12:00:00.250Z") - base, 250ms);
    EXPECT_EQ(*saml::parseXmlDateTime("2026-12-19T13:30:00+01:30"), base);
    EXPECT_EQ(*saml::parseXmlDateTime("2026-12-19T10:00:00-02:00"), base);
    // A time without a zone is read as UTC, not as the local time of the machine.
    EXPECT_EQ(*saml::parseXmlDateTime("2026-12-19T12:00:00"), base);
    // The refused forms are an empty text, month 13, 30 February, a space in place of "T", a point
    // with no digits after it, text after the zone, and hour 24.
    for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-19 12:00:00Z",
                            "2026-12-19T12:00:00.Z", "2026-12-19T12:00:00Zjunk", "2026-12-19T24:00:00Z"})
      EXPECT_FALSE(saml::parseXmlDateTime(bad)) << bad;
  }

  // The clock counts nanoseconds in 64 bits (1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z): dates beyond are refused, never wrapped;
  // the latest instant and the earliest whole second are read exactly.
  TEST_F(SamlResponseCheckTest, XmlDateTimesOutsideTheClockAreRefused)
  {
    using saml::Clock;
    // The limits apply to the instant, not to the written time: 22:47:17-01:00 is 23:47:17Z, just
    // past the end. At the other end 00:12:43Z is refused because the clock starts about 0.145
    // seconds later.
    for (const char* outside :
         {"2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z",
          "2262-04-11T22:47:17-01:00", "1677-09-21T00:12:43Z", "1000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"})
      EXPECT_FALSE(saml::parseXmlDateTime(outside)) << outside;
    // In the second row the written time lies beyond the clock's end, but less its one-hour offset
    // it is exactly the maximum, so the offset must be applied without overflow. In the third,
    // -9223372036 seconds is the first whole second after the clock's minimum of about
    // -9223372036.85.
    const struct
    {
      const char* text;
      Clock::duration sinceEpoch;
    } inside[] = {
      {"2262-04-11T23:47:16.854775807Z", Clock::duration::max()},
      {"2262-04-12T00:47:16.854775807+01:00", Clock::duration::max()},
      {"1677-09-21T00:12:44Z", std::chrono::duration_cast<Clock::duration>(-9223372036s)},
      {"1970-01-01T00:00:00Z", Clock::duration::zero()},
    };
    for (const auto& row : inside)
    {
      const auto time = saml::parseXmlDateTime(row.text);
      ASSERT_TRUE(time) << row.text;
      EXPECT_EQ(time->time_since_epoch(), row.sinceEpoch) << row.text;
    }
  }

  TEST_F(SamlResponseCheckTest, AcsUrls)
  {
    // checkUrl returns the reason for refusal, so an empty optional means the URL is accepted.
    // Here "%20" is a complete escape.
    EXPECT_FALSE(saml::checkUrl("https://sp.example.test/acs?x=%20"));
    // The messages quote the URL with control characters escaped, so a line break appears as a
    // backslash and "n". "1http" can't be a scheme because it starts with a digit, so the text is
    // read as a path, and the complaint is about its colon.
    const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty URL"},
      {"https://sp.example.test/a\nb", "\"https://sp.example.test/a\\nb\": invalid control character in URL"},
      {"https://sp.example.test/%g1", "\"https://sp.example.test/%g1\": invalid URL escape \"%g1\""},
      {"/relative/acs", "\"/relative/acs\": missing protocol scheme"},
      {"1http://x/", "\"1http://x/\": first path segment in URL cannot contain colon"},
      {"https:///acs", "\"https:///acs\": URL has no host"},
    };
    for (const auto& [url, reason] : cases)
      EXPECT_EQ(saml::checkUrl(url), std::optional<std::string>(reason)) << url;
  }

  TEST_F(SamlResponseCheckTest, ReplayCacheKeepsIdsUntilTheyExpireAndStaysBounded)
  {
    // Room for one assertion makes the second ID meet the limit at once. remember takes the ID,
    // its expiry and the current time, and returns nothing when the ID was recorded.
    saml::ReplayCache cache(1);
    const auto t = *saml::parseXmlDateTime(testNow);
    EXPECT_FALSE(cache.remember("a", t + 10s, t));
    EXPECT_EQ(cache.remember("a", t + 10s, t + 5s),
              std::optional<std::string>("SAML assertion \"a\" has already been used"));
    // A refused ID leaves no record: "b" is turned away here for lack of room, yet is taken as new
    // at t + 10s.
    EXPECT_EQ(cache.remember("b", t + 20s, t + 5s),
              std::optional<std::string>("SAML assertion \"b\" can't be recorded: 1 assertions are still valid"));
    // Once "a" has expired there is room again, and "a" is forgotten.
    EXPECT_FALSE(cache.remember("b", t + 20s, t + 10s));
    // An ID is held while the time is before its expiry and dropped when they are equal. "b"
    // expires at t + 20s, so it is still a replay at t + 19s and gives up its place at t + 20s.
    EXPECT_EQ(cache.remember("b", t + 20s, t + 19s),
              std::optional<std::string>("SAML assertion \"b\" has already been used"));
    EXPECT_FALSE(cache.remember("a", t + 30s, t + 20s));
  }

  TEST_F(SamlResponseCheckTest, EcIdentityProviderSignsWithEcdsa)
  {
    // The different name keeps these files apart from the suite's "idp" files in the same folder.
    const KeyPair ec = makeKeyPair(folder->path(), "idp-ec", true);
    ResponseShape shape;
    shape.signatureAlgorithm = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
    // The response is signed as well as the assertion, so both signatures are made with the EC
    // key.
    shape.signResponse = true;
    const std::string xml = makeResponse(shape, ec, folder->path());
    // The metadata is built here because serviceProvider() describes the suite's RSA key, which
    // the last expectation uses to show that the signer must match.
    auto metadata = saml::parseIdpMetadata(
      restapi_frontend::createIDPMetadataXML(restapi_frontend::stripPEMArmor(ec.certificatePem), idpEntityId));
    ASSERT_TRUE(metadata) << metadata.error();
    saml::ReplayCache cache;
    const saml::ServiceProvider sp{spEntityId, acsUrl, *metadata};
    auto accepted = saml::validateSamlResponse(sp, xml, requestId, *saml::parseXmlDateTime(testNow), cache);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->nameIdValue, "ada@example.test");
    // The RSA identity provider's certificate does not verify it.
    EXPECT_EQ(refusal(xml), "SAML signature can't be verified: key is not found: details=NULL");
  }

  TEST_F(SamlResponseCheckTest, ConcurrentChecksShareOneReplayCache)
  {
    // All responses are signed here, before any thread starts, because signFirstTemplate writes to
    // fixed file names in the folder. Each has its own assertion ID, so only a second post of the
    // same one is a replay.
    std::vector<std::string> responses;
    for (int i = 0; i < 6; ++i)
    {
      ResponseShape shape;
      shape.assertionId = "id-concurrent-" + std::to_string(i);
      responses.push_back(makeResponse(shape, *idp, folder->path()));
    }
    const auto sp = serviceProvider();
    const auto now = *saml::parseXmlDateTime(testNow);
    saml::ReplayCache cache;
    // Every response is posted from two threads at once: each is taken
    // exactly once, and the other post is refused as a replay.
    std::atomic<int> accepted{0};
    std::atomic<int> replays{0};
    // Counts refusals for another reason, so that a race that breaks a check isn't mistaken for a
    // replay.
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int copy = 0; copy < 2; ++copy)
      threads.emplace_back([&] {
        // Both threads go through the responses in the same order, which makes them likely to meet
        // on one ID. Two threads with six responses make twelve posts: six accepted and six
        // replays.
        for (const auto& xml : responses)
        {
          auto result = saml::validateSamlResponse(sp, xml, requestId, now, cache);
          if (result)
            ++accepted;
          else if (result.error().ends_with("has already been used"))
            ++replays;
          else
            ++other;
        }
      });
    // The threads hold references to locals of this test, so they must end before it returns, and
    // before the counters are read.
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(accepted.load(), 6);
    EXPECT_EQ(replays.load(), 6);
    EXPECT_EQ(other.load(), 0);
  }

  TEST_F(SamlResponseCheckTest, HandBuiltRefusals)
  {
    const std::string valid = makeResponse({}, *idp, folder->path());
    // The unchanged response must pass first. Otherwise a refusal below could come from the base
    // text and not from the edit.
    ASSERT_TRUE(check(valid)) << check(valid).error();

    // An encrypted assertion beside the signed one.
    {
      std::string xml = valid;
      xml.insert(xml.find("<saml:Assertion"), "<saml:EncryptedAssertion><x/></saml:EncryptedAssertion>");
      EXPECT_EQ(refusal(xml), "SAML response contains an EncryptedAssertion, which is not supported");
    }
    // An xml:id is no ID: the Response may carry one equal to the
    // assertion's ID, and the signature still names the assertion.
    {
      // The edit is outside the signed assertion, and exclusive canonicalization doesn't carry an
      // ancestor's xml: attributes into it, so the digest still holds.
      std::string xml = valid;
      xml.insert(xml.find(" ID=\"id-response-1\""), " xml:id=\"id-assertion-1\"");
      EXPECT_EQ(refusal(xml), "accepted");
    }
    // A Signature in another place.
    {
      // This edit falls inside the signed assertion and would also break its digest. The expected
      // reason shows that the placement of signatures is checked before they are verified.
      std::string xml = valid;
      xml.insert(xml.find("<saml:AudienceRestriction"),
                 "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>");
      EXPECT_EQ(refusal(xml), "SAML response has a Signature outside the Response and Assertion elements");
    }
    // An ID that a reference could read as an expression.
    {
      ResponseShape shape;
      shape.assertionId = "xpointer(/)";
      // The response is left unsigned, and the expected reason is still the ID: IDs are checked
      // before the missing signature is reported.
      shape.signAssertion = false;
      EXPECT_EQ(refusal(makeResponse(shape, *idp, folder->path())),
                "SAML Assertion ID \"xpointer(/)\" is not a valid ID");
    }
    // Response and assertion with one ID.
    {
      ResponseShape shape;
      shape.assertionId = shape.responseId;
      shape.signAssertion = false;
      EXPECT_EQ(refusal(makeResponse(shape, *idp, folder->path())),
                "SAML response uses the ID \"id-response-1\" twice");
    }
    // A signature whose reference names an xml:id: no ID but the ID
    // attribute counts.
    {
      // The Reference is made to name the xml:id while the assertion keeps its own ID. The refusal
      // must come from comparing the Reference with the element's ID, not from a damaged
      // signature.
      ResponseShape shape;
      shape.assertionAttributes = " xml:id=\"id-other\"";
      shape.assertionReference = "id-other";
      EXPECT_EQ(refusal(makeResponse(shape, *idp, folder->path())),
                "SAML signature Reference \"#id-other\" doesn't name the signed element \"id-assertion-1\"");
    }
    // SHA-1 is not accepted for signatures or digests.
    {
      ResponseShape shape;
      shape.signatureAlgorithm = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
      auto result = check(makeResponse(shape, *idp, folder->path()));
      ASSERT_FALSE(result);
      EXPECT_EQ(
        result.error(),
        "SAML signature can't be verified: transform is disabled: href=http://www.w3.org/2000/09/xmldsig#rsa-sha1");
      // Reset the shape so that only the digest uses SHA-1 now. With the signature method left
      // over, the refusal would say nothing about digests.
      shape = {};
      shape.digestAlgorithm = "http://www.w3.org/2000/09/xmldsig#sha1";
      result = check(makeResponse(shape, *idp, folder->path()));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(),
                "SAML signature can't be verified: transform is disabled: href=http://www.w3.org/2000/09/xmldsig#sha1");
    }
    // An entity bomb is refused at its DOCTYPE, before any entity is read.
    {
      // Entity "a" is 10 characters, and each of the ten entities "b" to "k" refers ten times to
      // the one before it. Expanding "&k;" would give 10 to the power of 11 characters.
      std::string bomb = "<!DOCTYPE samlp:Response [<!ENTITY a \"aaaaaaaaaa\">";
      for (char c = 'b'; c <= 'k'; ++c)
        bomb += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&').replace(0, 10, "") + [&] {
          std::string refs;
          for (int i = 0; i < 10; ++i)
            refs += std::string("&") + char(c - 1) + ";";
          return refs;
        }() + "\">";
      bomb += "]>";
      std::string xml = valid;
      // The DOCTYPE goes between the XML declaration and the root element, the place where XML
      // allows it.
      xml.insert(xml.find("<samlp:Response"), bomb);
      // The reference is put into the document's text, so a parser that expands entities would
      // have to expand this one.
      xml.replace(xml.find("ada@example.test"), 3, "&k;");
      EXPECT_EQ(refusal(xml), "XML document must not contain a DOCTYPE");
    }
  }
}
