/*
 * Turns one API answer into response text or an error; the virtual default only delegates to the
 * free function, so an overriding handler can call that too.
 */
#include <restapi_frontend/base/Handler.hpp>

#include <restapi_frontend/base/ResponseWriter.hpp>

namespace restapi_frontend
{
  ProcessResult Handler::processApiResponse(const interop::Answer& answer, ResponseWriter& writer, const Request&)
  {
    return forwardApiResponse(answer, writer);
  }

  ProcessResult forwardApiResponse(const interop::Answer& answer, ResponseWriter& writer)
  {
    if (const auto* data = std::get_if<std::string>(&answer))
    {
      writer.write(*data);
      writer.write("\n");
      return ProcessResult{true, std::nullopt};
    }
    // Nothing has been written on this path.
    return ProcessResult{false, statusToError(std::get<interop::Status>(answer))};
  }
}
