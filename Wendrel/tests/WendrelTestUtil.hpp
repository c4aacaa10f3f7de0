// WendrelTestUtil.hpp - helpers shared by the bundle and registry tests: hex
// texts of byte arrays, checks of exception kinds with their exact texts and
// readable failure output for lists of texts.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace WendrelTest
{
  /// "01 00 00 00": two lower-case hex digits per byte, one blank between.
  inline std::string hex(const QByteArray& bytes) { return bytes.toHex(' ').toStdString(); }

  /// The bytes of a hex text such as "01 00 00 00" (blanks ignored).
  inline QByteArray bytes(const char* hexText) { return QByteArray::fromHex(QByteArray(hexText).replace(' ', "")); }

  /// Runs `fn` and returns the message of the exception of type E it throws;
  /// fails the test when it throws nothing or something else.
  template <typename E, typename F>
  std::string thrownMessage(F&& fn)
  {
    try
    {
      fn();
    }
    catch (const E& e)
    {
      return e.what();
    }
    catch (const std::exception& e)
    {
      ADD_FAILURE() << "unexpected exception kind: " << e.what();
      return "<wrong kind>";
    }
    ADD_FAILURE() << "nothing was thrown";
    return "<nothing>";
  }
}

// Readable failure output for lists of texts.
inline void PrintTo(const QStringList& list, std::ostream* out)
{
  *out << '[';
  for (int i = 0; i < list.size(); ++i)
    *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
  *out << ']';
}
