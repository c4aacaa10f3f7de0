// Pdf/PDFEditingPrivate.hpp - number and colour forms of the stroke editor.
//
// Not API: this header may change without notice. The tests include it to
// check the conversions directly.
#pragma once

#include <string>

namespace Pdf::detail
{
  /// A colour component (0 to 1) as 8 bits: times 255, truncated toward
  /// zero; anything below 0 or above 255, and an undefined value, gives 255.
  int colorComponentByte(float component);
  /// A finite number in a content stream's form: fixed notation, at most four
  /// decimals, without trailing zeros.
  std::string pdfNumber(double value);
}
