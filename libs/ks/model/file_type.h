#pragma once
// What a file is: a document, a folder, or a link standing for another file. The variant order is
// the index of every encoding: append only.
#include <string_view>
#include <tuple>
#include <variant>

#include "base/reflect.h"
#include "base/uuid.h"

namespace ks::model {

namespace file_type {

struct Document {
  static constexpr std::string_view kName = "Document";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Document&) const = default;
};

struct Folder {
  static constexpr std::string_view kName = "Folder";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Folder&) const = default;
};

struct Link {
  base::Uuid target;

  static constexpr std::string_view kName = "Link";
  static constexpr auto fields() { return std::tuple{base::field("target", &Link::target)}; }
  bool operator==(const Link&) const = default;
};

}  // namespace file_type

using FileType = std::variant<file_type::Document, file_type::Folder, file_type::Link>;

inline bool is_document(const FileType& t) {
  return std::holds_alternative<file_type::Document>(t);
}
inline bool is_folder(const FileType& t) {
  return std::holds_alternative<file_type::Folder>(t);
}
inline const file_type::Link* as_link(const FileType& t) {
  return std::get_if<file_type::Link>(&t);
}

}  // namespace ks::model
