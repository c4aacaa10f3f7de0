// tests/saml/SamlTestSupport.hpp - SAML responses made and signed at test
// time: keys and certificates from the openssl program, signatures from the
// xmlsec1 program, all in a temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>


namespace saml_test
{
  /// A temporary folder, removed with everything in it.
  class TempFolder
  {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
  };

  /// Runs a shell command; its standard output, or nullopt when it failed
  /// (the command and its error output are printed then).
  std::optional<std::string> run(const std::string& command);
  std::string readFile(const std::filesystem::path& path);
  void writeFile(const std::filesystem::path& path, const std::string& text);

  /// A self-signed key pair in `folder`: <name>.key and <name>.crt; RSA
  /// unless `ec` (P-256).
  struct KeyPair
  {
    std::filesystem::path key;
    std::filesystem::path certificate;
    /// The certificate's PEM text.
    std::string certificatePem;
    /// "AB:CD:..." as the openssl program prints it.
    std::string sha256Fingerprint;
  };
  KeyPair makeKeyPair(const std::filesystem::path& folder, const std::string& name, bool ec = false);

  inline constexpr const char* idpEntityId = "https://idp.example.test/metadata";
  inline constexpr const char* spEntityId = "https://sp.example.test/metadata";
  inline constexpr const char* acsUrl = "https://sp.example.test/api/v1/users/login/saml";
  inline constexpr const char* requestId = "id-request-4711";
  inline constexpr const char* emailFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
  /// The tests' clock: 2026-12-19T12:00:00Z.
  inline constexpr const char* testNow = "2026-12-19T12:00:00Z";

  /// What a response holds; the defaults make a valid one at testNow.
  struct ResponseShape
  {
    std::string responseId = "id-response-1";
    std::string assertionId = "id-assertion-1";
    std::string destination = acsUrl;
    std::string inResponseTo = requestId;
    std::string responseIssuer = idpEntityId;
    std::string assertionIssuer = idpEntityId;
    std::string statusCode = "urn:oasis:names:tc:SAML:2.0:status:Success";
    std::string notBefore = "2026-12-19T11:55:00Z";
    std::string notOnOrAfter = "2026-12-19T12:05:00Z";
    std::string audience = spEntityId;
    bool withSubject = true;
    bool withNameId = true;
    std::string nameIdFormat = emailFormat;
    std::string nameId = "ada@example.test";
    bool signResponse = false;
    bool signAssertion = true;
    /// Text put in front of the root element (a DOCTYPE, say).
    std::string prolog;
    /// The algorithms of the signatures.
    std::string signatureAlgorithm = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    std::string digestAlgorithm = "http://www.w3.org/2001/04/xmlenc#sha256";
    /// What the assertion's signature names, when not "#" + its ID.
    std::string assertionReference;
    /// Extra attributes of the Assertion element (" xml:id=...").
    std::string assertionAttributes;
  };

  /// The response of `shape`, its signatures made by `signer` (the
  /// certificate goes into each signature's KeyInfo).
  std::string makeResponse(const ResponseShape& shape, const KeyPair& signer, const std::filesystem::path& folder);

  /// Signs the first Signature template of `xml` with xmlsec1.
  std::string signFirstTemplate(const std::string& xml, const KeyPair& signer, const std::filesystem::path& folder);

  /// A Signature template whose Reference names "#id".
  std::string
  signatureTemplate(const std::string& id,
                    const std::string& signatureAlgorithm = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                    const std::string& digestAlgorithm = "http://www.w3.org/2001/04/xmlenc#sha256");

  /// The text from the first `begin` to the end of the first `end` after it,
  /// cut out of `text`.
  std::string cut(std::string& text, const std::string& begin, const std::string& end);
}
