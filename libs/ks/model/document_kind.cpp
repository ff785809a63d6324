/*
 * Picks a document's kind by comparing the text after the name's last dot with a fixed list of
 * extensions.
 */
#include "ks/model/document_kind.h"

namespace ks::model {

DocumentKind document_kind_from_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // For "file." dot + 1 equals the size, which substr accepts, giving an empty view.
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "md" || ext == "txt") return DocumentKind::Text;
  if (ext == "svg") return DocumentKind::Drawing;
  if (ext == "chat") return DocumentKind::Chat;
  if (ext == "json") return DocumentKind::Json;
  return DocumentKind::Other;
}

}  // namespace ks::model
