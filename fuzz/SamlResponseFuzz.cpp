// SamlResponseFuzz.cpp - libFuzzer target over the SAML login's reader of a
// posted response: the XML reader (libxml2 with the DOCTYPE, depth and
// rewrite checks), the signature check against a configured certificate,
// and the reader of its xs:dateTime values.
//
// Byte 0 picks what the rest is: even, a response document checked against
// a service provider whose identity provider has the certificate of
// fuzz/data/saml-idp.crt (no key of it exists: every signature is refused,
// so the checks before the signature and its refusal are what runs); odd, a
// date-time text. A date-time that reads must lie on the clock (no overflow),
// and a response is never accepted.
#include "FuzzSupport.hpp"

#include <restapi_frontend/saml/SamlLogin.hpp>
#include <restapi_frontend/saml/SamlResponseCheck.hpp>

#include <QtCore/QFile>

#include <string>
#include <string_view>

namespace
{
  const char* const TARGET = "SamlResponseFuzz";
  namespace saml = restapi_frontend::saml;

  saml::ServiceProvider serviceProvider;
  saml::Clock::time_point now;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  QFile certificate(ZorvFuzz::sourceFolder() + QStringLiteral("/fuzz/data/saml-idp.crt"));
  if (!certificate.open(QIODevice::ReadOnly))
    ZorvFuzz::finding(TARGET, QStringLiteral("cannot read fuzz/data/saml-idp.crt"));
  const std::string pem = certificate.readAll().toStdString();
  auto metadata = saml::parseIdpMetadata(
    restapi_frontend::createIDPMetadataXML(restapi_frontend::stripPEMArmor(pem), "https://idp.example.test/metadata"));
  if (!metadata)
    ZorvFuzz::finding(TARGET,
                      QStringLiteral("the metadata does not read: %1").arg(QString::fromStdString(metadata.error())));
  serviceProvider = saml::ServiceProvider{"https://sp.example.test/metadata",
                                          "https://sp.example.test/api/v1/users/login/saml", *metadata};
  now = *saml::parseXmlDateTime("2026-12-19T12:00:00Z");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
  {
    // Undefined behaviour of an overflow is the checker's finding; a value
    // that reads is compared once more so that it is used.
    if (const auto time = saml::parseXmlDateTime(text); time && *time < saml::Clock::time_point::min())
      ZorvFuzz::finding(TARGET, QStringLiteral("a date-time before the clock's range"));
    return 0;
  }
  saml::ReplayCache cache(16);
  const auto checked = saml::validateSamlResponse(serviceProvider, text, "id-request-4711", now, cache);
  if (checked)
    ZorvFuzz::finding(TARGET, QStringLiteral("a response without a valid signature was accepted"));
  return 0;
}
