#pragma once
// Test support for imports and exports: a folder on disk to fill and read back, and the tree of
// a core as (path, content) pairs to compare with it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "ks/core/test_support.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"

namespace ks::transfer::testing {

namespace fs = std::filesystem;

struct DiskDir {
  test::TempDir dir;

  fs::path at(const std::string& rel) const { return dir.path / rel; }
  fs::path file(const std::string& rel, const std::string& content) const {
    fs::path p = at(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path folder(const std::string& rel) const {
    fs::path p = at(rel);
    fs::create_directories(p);
    return p;
  }
  fs::path link(const std::string& rel, const fs::path& to) const {
    fs::path p = at(rel);
    fs::create_directories(p.parent_path());
    fs::create_symlink(to, p);
    return p;
  }
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `top` on disk: "rel/" for a directory, "rel" -> content for a file, and
// "rel@" -> target for a symbolic link.
inline std::map<std::string, std::string> disk_snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = fs::relative(e.path(), top).native();
    if (e.is_symlink())
      out[rel + "@"] = fs::read_symlink(e.path()).native();
    else if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_text(e.path());
  }
  return out;
}

inline base::ByteView text_bytes(const std::string& s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The tree below the folder at `top_path` ("/" for the root) in the same form as disk_snapshot.
inline std::map<std::string, std::string> tree_snapshot(const core::Ks& core,
                                                        const std::string& top_path) {
  std::map<std::string, std::string> out;
  auto listed = service::list_paths_with_ids(core, std::nullopt);
  if (!listed) return out;
  const std::string prefix = top_path == "/" ? "/" : top_path + "/";
  for (const auto& [id, path] : *listed) {
    if (!path.starts_with(prefix) || path == prefix) continue;
    std::string rel = path.substr(prefix.size());
    if (rel.ends_with('/')) {
      out[rel] = "";
      continue;
    }
    auto content = service::read_document(core, id, false);
    out[rel] = content ? std::string(content->begin(), content->end()) : "<unreadable>";
  }
  return out;
}

// A document at `parent` holding `content`.
inline tree::File make_document(const core::Ks& core, const base::Uuid& parent,
                                const std::string& name, const std::string& content) {
  auto f = service::create_file(core, name, parent, model::file_type::Document{});
  EXPECT_TRUE(f) << name;
  if (!content.empty()) {
    EXPECT_TRUE(service::write_document(core, f->id, text_bytes(content)));
  }
  return *f;
}
inline tree::File make_folder(const core::Ks& core, const base::Uuid& parent,
                              const std::string& name) {
  auto f = service::create_file(core, name, parent, model::file_type::Folder{});
  EXPECT_TRUE(f) << name;
  return *f;
}

}  // namespace ks::transfer::testing
