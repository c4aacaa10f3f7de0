// Torvik/platform/ProcessRunner.cpp - the line splitter for process output.
#include <Torvik/platform/ProcessRunner.hpp>

#include <QtCore/QByteArray>

#include <memory>

namespace Torvik
{
  ProcessRunner::~ProcessRunner() = default;

  OutputHandler lineByLineHandler(std::function<void(const QByteArray& output, int start, int end)> callback)
  {
    auto lineStart = std::make_shared<int>(0);
    return [callback = std::move(callback), lineStart](const QByteArray& output, int appended) {
      const int size = static_cast<int>(output.size());
      if (appended == 0)
      {
        if (*lineStart < size)
          callback(output, *lineStart, size);
        return;
      }
      if (appended < 0)
        return;
      // A count larger than the buffer is cut to the bytes that are there.
      const int first = appended > size ? 0 : size - appended;
      for (int k = first; k < size; ++k)
      {
        if (output[k] == '\n')
        {
          callback(output, *lineStart, k + 1);
          *lineStart = k + 1;
        }
      }
    };
  }
}
