// The answer writers of the audit-log page, mipmap information and server
// information handlers.
#include <restapi_frontend/handlers/RequestHandlers.hpp>

#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>

#include <boost/version.hpp>

#include <nlohmann/json.hpp>

namespace restapi_frontend
{
  namespace
  {
    // Five years of 365 days.
    constexpr const char* kImmutableCacheControl = "private, max-age=157680000, immutable";
  }

  ProcessResult writeAuditLogPage(const interop::Answer& answer, ResponseWriter& writer)
  {
    if (const auto* status = std::get_if<interop::Status>(&answer))
      return ProcessResult{false, statusToError(*status)};
    // An answer is a data text or a status: nothing else can arrive.
    const auto* data = std::get_if<std::string>(&answer);
    auto page = parseJson(*data);
    if (!page)
      return ProcessResult{false, otherError(page.error())};
    if (!page->is_object())
      return ProcessResult{false, otherError("The audit-log answer is not a JSON object")};
    const auto pageData = page->find("data");
    if (pageData == page->end())
      return ProcessResult{false,
                           makeError(ErrorKind::InternalServerError, "Paginated API response doesn't have data")};
    const auto link = page->find("link");
    if (link != page->end() && link->is_string())
      writer.headers().set("Link", link->get<std::string>());
    const auto text = encodeJson(*pageData);
    if (!text)
      return ProcessResult{false, makeError(ErrorKind::InternalServerError, "Cannot encode json %v", text.error())};
    writer.write(*text);
    writer.write("\n");
    return ProcessResult{false, std::nullopt};
  }

  ProcessResult writeMipmapInfo(const interop::Answer& answer, ResponseWriter& writer)
  {
    if (std::holds_alternative<std::string>(answer))
    {
      writer.headers().set("Cache-Control", kImmutableCacheControl);
      // The information is a JSON object; a sniffed type would say plain text.
      writer.headers().set("Content-Type", "application/json");
    }
    return forwardApiResponse(answer, writer);
  }

  std::string frontendRuntimeVersion()
  {
    return interop::format("gcc %v.%v.%v, Boost %v.%v.%v", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
                           BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  }

  ProcessResult writeServerInfo(const interop::Answer& answer, ResponseWriter& writer)
  {
    if (const auto* status = std::get_if<interop::Status>(&answer))
      return ProcessResult{false, statusToError(*status)};
    // An answer is a data text or a status: nothing else can arrive.
    const auto* data = std::get_if<std::string>(&answer);
    // The REST side sends the same text until what it shows changes: the
    // text written for it is kept per thread with the answer it came from,
    // and made anew for any other answer.
    struct LastWritten
    {
      std::string answer;
      std::string written;
    };
    thread_local LastWritten last;
    if (!last.written.empty() && last.answer == *data)
    {
      writer.write(last.written);
      return ProcessResult{false, std::nullopt};
    }
    auto info = parseJson(*data);
    if (!info || !info->is_object())
      return ProcessResult{false,
                           makeError(ErrorKind::InternalServerError, "Cannot decode json from restapi client, %v",
                                     info ? std::string("the answer is not a JSON object") : info.error())};
    (*info)[kRuntimeVersionKey] = frontendRuntimeVersion();
    const auto text = encodeJson(*info);
    if (!text)
      return ProcessResult{false, makeError(ErrorKind::InternalServerError, "Cannot encode json, %v", text.error())};
    last.answer = *data;
    last.written = std::move(*text);
    last.written += '\n';
    writer.write(last.written);
    return ProcessResult{false, std::nullopt};
  }
}
