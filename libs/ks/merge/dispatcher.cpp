/*
 * Picks the merge that fits the document's kind and turns its result into bytes where that merge
 * works on text. Each merging branch passes base, local and remote on in that order, and a refusal
 * from a structured merge comes through as nothing.
 */
#include "ks/merge/dispatcher.h"

#include <string>

#include "base/utf8.h"
#include "ks/merge/chat.h"
#include "ks/merge/drawing.h"
#include "ks/merge/json_merge.h"
#include "ks/merge/text_merge.h"

namespace ks::merge {

std::optional<base::Bytes> merge_documents(model::DocumentKind kind, base::ByteView base,
                                           base::ByteView local, base::ByteView remote) {
  using model::DocumentKind;
  switch (kind) {
    case DocumentKind::Text: {
      // Ill-formed UTF-8 is repaired, not refused: each maximal bad sequence becomes U+FFFD.
      const std::string b = base::utf8_lossy(base::as_text(base));
      const std::string l = base::utf8_lossy(base::as_text(local));
      const std::string r = base::utf8_lossy(base::as_text(remote));
      return base::to_bytes(text_merge(b, l, r));
    }
    case DocumentKind::Json:
      return json_merge(base, local, remote);
    case DocumentKind::Chat:
      return chat_merge(base, local, remote);
    case DocumentKind::Drawing: {
      auto merged =
          merge_drawing_texts(base::as_text(base), base::as_text(local), base::as_text(remote));
      if (!merged) return std::nullopt;
      return base::to_bytes(*merged);
    }
    case DocumentKind::Other:
      return std::nullopt;
  }
  // Each case above returns, so this line serves only a kind value outside the listed enumerators,
  // which is refused like Other.
  return std::nullopt;
}

}  // namespace ks::merge
