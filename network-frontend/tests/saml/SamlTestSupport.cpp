/*
 * Makes the keys, certificates and signed SAML responses that the tests feed to the checks, by
 * running the openssl and xmlsec1 command lines. A response is put together as text with empty
 * signature templates, written to a file, signed by xmlsec1 and read back. Data passes between the
 * steps as files in a folder the caller supplies, and the signing files have fixed names, so
 * signing calls that share a folder must not overlap. A command that exits with an error is
 * recorded as a test failure, not thrown, and the caller goes on with empty text.
 */
#include "saml/SamlTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace saml_test
{
  TempFolder::TempFolder()
  {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-saml-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }

  TempFolder::~TempFolder()
  {
    // The error_code overload is used so that a file that can't be removed doesn't throw out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }

  // Returns the command's output, with its error stream mixed in, or nothing if it fails. The text
  // is handed to a shell and callers join paths without quoting, so these may contain no spaces or
  // shell characters.
  std::optional<std::string> run(const std::string& command)
  {
    const std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe)
      return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer;
    size_t got;
    // Reads to the end of the output before pclose, so the command isn't cut off while it still
    // writes. Appending by count keeps any zero bytes.
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      output.append(buffer.data(), got);
    const int status = pclose(pipe);
    // Any status but zero counts as failure, whether from an exit code, a signal or pclose itself.
    if (status != 0)
    {
      ADD_FAILURE() << "command failed: " << command << "\n" << output;
      return std::nullopt;
    }
    return output;
  }

  // A file that can't be opened gives an empty string, not an error. signFirstTemplate relies on
  // this after a failed command.
  std::string readFile(const std::filesystem::path& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void writeFile(const std::filesystem::path& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Makes a self-signed certificate with a P-256 key if ec is set, else a 2048-bit RSA key. The
  // name is used for both the files and the subject, so two pairs in one folder need different
  // names.
  KeyPair makeKeyPair(const std::filesystem::path& folder, const std::string& name, bool ec)
  {
    KeyPair pair;
    pair.key = folder / (name + ".key");
    pair.certificate = folder / (name + ".crt");
    // "-nodes" leaves the private key unencrypted, so neither openssl nor xmlsec1 stops to ask for
    // a pass phrase.
    run(std::string("openssl req -x509 -newkey ") + (ec ? "ec -pkeyopt ec_paramgen_curve:prime256v1" : "rsa:2048") +
        " -nodes -sha256 -days 3650 -subj /CN=" + name + " -keyout " + pair.key.string() + " -out " +
        pair.certificate.string());
    pair.certificatePem = readFile(pair.certificate);
    const std::string printed =
      run("openssl x509 -noout -fingerprint -sha256 -in " + pair.certificate.string()).value_or("");
    // "sha256 Fingerprint=AB:CD:...\n"
    const size_t equals = printed.find('=');
    // Keeps the part after "=", for example "AB:CD:..." with the colons, and drops the line end.
    // If the command failed there is no "=", and the fingerprint stays empty.
    if (equals != std::string::npos)
    {
      pair.sha256Fingerprint = printed.substr(equals + 1);
      while (!pair.sha256Fingerprint.empty() && (pair.sha256Fingerprint.back() == '\n'))
        pair.sha256Fingerprint.pop_back();
    }
    return pair;
  }

  // The id is given without "#". DigestValue, SignatureValue and X509Data are left empty for
  // xmlsec1 to fill in.
  std::string signatureTemplate(const std::string& id, const std::string& signatureAlgorithm,
                                const std::string& digestAlgorithm)
  {
    // The signature stands inside the element it signs, so the enveloped-signature transform takes
    // it out before the digest is made. Otherwise writing the signature would change the content
    // it covers.
    return "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
           "<ds:SignatureMethod Algorithm=\"" +
           signatureAlgorithm + "\"/><ds:Reference URI=\"#" + id +
           "\"><ds:Transforms>"
           "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
           "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
           "<ds:DigestMethod Algorithm=\"" +
           digestAlgorithm +
           "\"/>"
           "<ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>"
           "<ds:SignatureValue></ds:SignatureValue><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>";
  }

  std::string signFirstTemplate(const std::string& xml, const KeyPair& signer, const std::filesystem::path& folder)
  {
    const auto in = folder / "to-sign.xml";
    const auto out = folder / "signed.xml";
    writeFile(in, xml);
    // Remove the last result first. If xmlsec1 fails, an old signed.xml would otherwise be
    // returned as the answer for this text.
    std::filesystem::remove(out);
    // The document has no DTD to say which attribute is an ID, so it is declared here for both
    // elements; otherwise "#id" would not be found. The certificate listed after the key is what
    // fills X509Data.
    run("xmlsec1 --sign --privkey-pem " + signer.key.string() + "," + signer.certificate.string() +
        " --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion"
        " --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:Response --output " +
        out.string() + " " + in.string());
    return readFile(out);
  }

  // The assertion is signed first and the response afterwards, over the signed assertion. In the
  // other order, filling in the assertion's signature would break the response's digest. The
  // shape's strings are inserted unescaped, so they must already be valid XML text.
  std::string makeResponse(const ResponseShape& shape, const KeyPair& signer, const std::filesystem::path& folder)
  {
    std::string subject;
    if (shape.withSubject)
    {
      subject = "<saml:Subject>";
      if (shape.withNameId)
        subject += "<saml:NameID Format=\"" + shape.nameIdFormat + "\">" + shape.nameId + "</saml:NameID>";
      // The confirmation shares inResponseTo and destination with the Response element, so
      // changing either in the shape changes both places.
      subject += "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
                 "<saml:SubjectConfirmationData InResponseTo=\"" +
                 shape.inResponseTo + "\" NotOnOrAfter=\"" + shape.notOnOrAfter + "\" Recipient=\"" +
                 shape.destination + "\"/></saml:SubjectConfirmation></saml:Subject>";
    }
    // The signature comes right after the Issuer, where the SAML schema wants it.
    // assertionReference, if set, replaces only the ID named in the Reference, which lets a test
    // make the two differ.
    const std::string assertionBody =
      "<saml:Issuer>" + shape.assertionIssuer + "</saml:Issuer>" +
      (shape.signAssertion
         ? signatureTemplate(shape.assertionReference.empty() ? shape.assertionId : shape.assertionReference,
                             shape.signatureAlgorithm, shape.digestAlgorithm)
         : std::string()) +
      subject + "<saml:Conditions NotBefore=\"" + shape.notBefore + "\" NotOnOrAfter=\"" + shape.notOnOrAfter +
      "\"><saml:AudienceRestriction><saml:Audience>" + shape.audience +
      "</saml:Audience></saml:AudienceRestriction></saml:Conditions>"
      "<saml:AuthnStatement AuthnInstant=\"2026-12-19T11:59:00Z\"><saml:AuthnContext>"
      "<saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:Password</saml:AuthnContextClassRef>"
      "</saml:AuthnContext></saml:AuthnStatement>";
    // The prolog goes between the XML declaration and the root element. An empty one adds nothing.
    const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + shape.prolog +
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
      shape.responseId + "\" Version=\"2.0\" IssueInstant=\"2026-12-19T11:59:30Z\" Destination=\"" + shape.destination +
      "\" InResponseTo=\"" + shape.inResponseTo + "\"><saml:Issuer>" + shape.responseIssuer + "</saml:Issuer>";
    // assertionAttributes is placed directly after a closing quote, so a value must begin with a
    // space.
    const std::string tail = "<samlp:Status><samlp:StatusCode Value=\"" + shape.statusCode +
                             "\"/></samlp:Status><saml:Assertion ID=\"" + shape.assertionId +
                             "\" Version=\"2.0\" IssueInstant=\"2026-12-19T11:59:30Z\"" + shape.assertionAttributes +
                             ">" + assertionBody + "</saml:Assertion></samlp:Response>\n";
    std::string xml = head + tail;
    if (shape.signAssertion)
      xml = signFirstTemplate(xml, signer, folder);
    if (shape.signResponse)
    {
      // The response's signature goes after its Issuer, before the
      // assertion's, so it is the first template xmlsec1 finds.
      const std::string issuerEnd = "</saml:Issuer>";
      // The insertion is outside the assertion, so the signature already made there stays valid.
      xml.insert(xml.find(issuerEnd) + issuerEnd.size(),
                 signatureTemplate(shape.responseId, shape.signatureAlgorithm, shape.digestAlgorithm));
      xml = signFirstTemplate(xml, signer, folder);
    }
    return xml;
  }

  // Removes the first stretch from begin through end, both included, and returns it. With "<b>"
  // and "</b>", the text "a<b>c</b>d" becomes "ad" and "<b>c</b>" is returned.
  std::string cut(std::string& text, const std::string& begin, const std::string& end)
  {
    const size_t from = text.find(begin);
    // The search for the end starts where begin was found, so an earlier end marker is ignored. If
    // either is missing, the text is left unchanged and a test failure is recorded.
    const size_t to = from == std::string::npos ? std::string::npos : text.find(end, from);
    if (to == std::string::npos)
    {
      ADD_FAILURE() << "not found: " << begin << " ... " << end;
      return {};
    }
    std::string piece = text.substr(from, to + end.size() - from);
    text.erase(from, piece.size());
    return piece;
  }
}
