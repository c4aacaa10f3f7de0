// FuzzSupport.hpp - what every fuzz target of the engine shares: a quiet (or,
// with ZORV_FUZZ_LOG=1, a logging) process with a Qt application, private
// folders, the refusals a reader may answer with, and the end of a finding.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace ZorvFuzz
{
  /// Once per process: logging (silenced unless ZORV_FUZZ_LOG is set), the
  /// Qt application on the server's event dispatcher, every folder override
  /// pointed into a private temporary folder (removed at exit) and the data
  /// root of the source tree.
  void initProcess();

  /// Starts the shared background scheduler with two threads, unless it
  /// runs already, and holds it to the end of the process: it lives only
  /// while somebody holds it, and one made afresh later would have no
  /// workers (work given to it would wait without end).
  void startBackgroundThreads();

  /// The private temporary folder of the process.
  QString scratchFolder();

  /// The source tree (for the engine's shipped node types and test data).
  QString sourceFolder();

  /// Runs the Qt events for up to `rounds` rounds (in-process transports and
  /// the main-thread executor deliver through them).
  void processEvents(int rounds = 3);

  /// Prints the finding and aborts, so that libFuzzer keeps the input.
  [[noreturn]] void finding(const char* target, const QString& what);

  /// Runs one read. The refusals of the readers (std::invalid_argument,
  /// std::out_of_range, std::length_error) are expected and answer false;
  /// any other exception is a finding.
  template <typename F>
  bool attempt(const char* target, F&& read)
  {
    try
    {
      read();
      return true;
    }
    catch (const std::invalid_argument&)
    {
    }
    catch (const std::out_of_range&)
    {
    }
    catch (const std::length_error&)
    {
    }
    catch (const std::exception& e)
    {
      finding(target, QStringLiteral("unexpected exception: %1").arg(QString::fromUtf8(e.what())));
    }
    return false;
  }

  /// The input as bytes (a deep copy: readers may keep what they get).
  inline QByteArray bytesOf(const uint8_t* data, size_t size)
  {
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
  }

  /// The separator of the deliveries in the inputs of the stream targets.
  inline constexpr char DELIVERY_SEPARATOR[] = "#~#~";

  /// An input cut at every DELIVERY_SEPARATOR: the bundles a stream receiver
  /// gets one after another (at least one, possibly empty).
  QList<QByteArray> deliveries(const QByteArray& input);

  /// Splits an input at the first occurrence of `separator` into two parts
  /// (the second empty when it does not occur).
  std::pair<QByteArray, QByteArray> splitAt(const QByteArray& input, const QByteArray& separator);

  /// Writes `bytes` to `path` (replacing it); false on failure.
  bool writeFile(const QString& path, const QByteArray& bytes);
} // namespace ZorvFuzz
