#include "ks/model/document_kind.h"

namespace ks::model {

DocumentKind document_kind_from_name(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "md" || ext == "txt") return DocumentKind::Text;
  if (ext == "svg") return DocumentKind::Drawing;
  if (ext == "chat") return DocumentKind::Chat;
  if (ext == "json") return DocumentKind::Json;
  return DocumentKind::Other;
}

namespace {

// The structural merges of each kind are not built yet. Until they are, every kind answers
// "cannot merge", which write_from_base reports as ReReadRequired: the caller re-reads and
// nothing is overwritten.
std::optional<base::Bytes> not_merged_yet(base::ByteView, base::ByteView, base::ByteView) {
  return std::nullopt;
}

}  // namespace

std::optional<base::Bytes> merge_documents(DocumentKind kind, base::ByteView base,
                                           base::ByteView local, base::ByteView remote) {
  switch (kind) {
    case DocumentKind::Text:
    case DocumentKind::Drawing:
    case DocumentKind::Chat:
    case DocumentKind::Json:
      return not_merged_yet(base, local, remote);
    case DocumentKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ks::model
