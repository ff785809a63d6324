#include "ks/model/username.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "base/utf8.h"

namespace ks::model {
namespace {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out(utf8.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  // Valid UTF-8 never needs more UTF-16 units than it has bytes.
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
  return out;
}

std::string to_utf8(const std::u16string& utf16) {
  std::string out(utf16.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, utf16.data(),
              static_cast<int32_t>(utf16.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
  return out;
}

}  // namespace

std::string lower_username(std::string_view username) {
  const std::string valid =
      base::is_utf8(username) ? std::string(username) : base::utf8_lossy(username);
  const std::u16string in = to_utf16(valid);
  // Full mappings can grow the text (U+0130 becomes two units); ask for the size, then map.
  std::u16string out(in.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                                     static_cast<int32_t>(in.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(len));
    return to_utf8(out);
  }
  // ICU refuses only on memory exhaustion; the name is then kept as given rather than lost.
  return valid;
}

}  // namespace ks::model
