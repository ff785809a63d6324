#pragma once
// The terms a metadata table indexes its files by (tallydb/views/lookup.h): the folder a file
// lies in, the file a link targets, the document an attachments folder belongs to, the name
// HMAC, and being a link. The tables cache keeps them beside the rows, so that the children of a
// folder, the links to a file, the attachments folders of a document and the files of a name are
// read without reading the rest of the tree; the log's later records and this process's writes
// are indexed in memory as they come.
//
// ids_with_term asks a tree the same through its layers: a table that indexes its terms answers
// from them, a short staged list by looking at each of its values, and a layer over a base by
// its own answer and the base's less what it stages over. A tree with a layer that cannot
// answer (a table without terms, a long list, a tree of another kind) answers nothing, and the
// caller reads the whole tree as before.
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "ks/model/meta.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"

namespace ks::tree {

// The kinds, as the tables cache keeps them: a change of meaning needs a new cache version.
enum class MetaTerm : std::uint8_t {
  Parent = 0,      // the parent's id (the root's is its own)
  LinkTarget = 1,  // a link's target id
  Document = 2,    // an attachments folder's document id
  Name = 3,        // the name HMAC
  Link = 4,        // every link, under no bytes
};

inline base::ByteView term_bytes(const base::Uuid& id) { return {id.bytes.data(), id.bytes.size()}; }
inline base::ByteView term_bytes(const model::Hmac& h) { return {h.data(), h.size()}; }

struct MetaTerms {
  static constexpr bool kIndexed = true;
  template <class Emit>
  static void of(const model::SignedMeta& v, Emit&& emit) {
    const model::Meta& m = v.timestamped_value.value;
    emit(static_cast<std::uint8_t>(MetaTerm::Parent), term_bytes(meta_parent(m)));
    if (const auto* link = model::as_link(meta_file_type(m))) {
      emit(static_cast<std::uint8_t>(MetaTerm::LinkTarget), term_bytes(link->target));
      emit(static_cast<std::uint8_t>(MetaTerm::Link), base::ByteView{});
    }
    if (const model::AttachmentAccessInfo* att = meta_attachment_of(m))
      emit(static_cast<std::uint8_t>(MetaTerm::Document), term_bytes(att->id));
    emit(static_cast<std::uint8_t>(MetaTerm::Name), term_bytes(meta_name(m).hmac));
  }
};

inline bool meta_holds_term(const model::SignedMeta& v, MetaTerm kind, base::ByteView term) {
  bool found = false;
  MetaTerms::of(v, [&](std::uint8_t k, base::ByteView t) {
    if (k == static_cast<std::uint8_t>(kind) && t.size() == term.size() &&
        (t.empty() || std::memcmp(t.data(), term.data(), t.size()) == 0))
      found = true;
  });
  return found;
}

// A staged list longer than this is not looked through per question: a caller that asks many
// (a merge over a whole tree of changes) does better with its one pass over the tree.
inline constexpr std::size_t kMaxScannedStaged = 256;

namespace detail {
template <class T>
struct IsLayeredTree : std::false_type {};
template <class B, class S>
struct IsLayeredTree<LayeredTree<B, S>> : std::true_type {};
template <class T>
struct IsCachingTree : std::false_type {};
template <class T>
struct IsCachingTree<CachingTree<T>> : std::true_type {};
template <class T>
struct IsCoreTree : std::false_type {};
template <class T>
struct IsCoreTree<CoreTree<T>> : std::true_type {};
template <class T>
struct IsTreeRef : std::false_type {};
template <class T>
struct IsTreeRef<TreeRef<T>> : std::true_type {};

template <class Table>
concept TermTable = requires(const Table& t, std::uint8_t kind, base::ByteView term) {
  { t.with_term(kind, term) } -> std::same_as<std::vector<base::Uuid>>;
};
}  // namespace detail

// The ids whose file, as `tree` shows it, holds the term, each once; nothing when a layer cannot
// answer without reading the whole tree.
template <class T>
std::optional<std::vector<base::Uuid>> ids_with_term(const T& tree, MetaTerm kind,
                                                     base::ByteView term) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsCachingTree<U>::value) {
    return ids_with_term(tree.tree(), kind, term);
  } else if constexpr (detail::IsTreeRef<U>::value) {
    return ids_with_term(tree.get(), kind, term);
  } else if constexpr (detail::IsCoreTree<U>::value) {
    using Table = std::remove_cvref_t<decltype(tree.table())>;
    if constexpr (detail::TermTable<Table>) {
      return tree.table().with_term(static_cast<std::uint8_t>(kind), term);
    } else {
      return std::nullopt;
    }
  } else if constexpr (std::is_same_v<U, MetaList>) {
    if (tree.size() > kMaxScannedStaged) return std::nullopt;
    std::vector<base::Uuid> out;
    for (const auto& v : tree.items())
      if (tree.maybe_find(signed_id(v)) == &v && meta_holds_term(v, kind, term))
        out.push_back(signed_id(v));
    return out;
  } else if constexpr (std::is_same_v<U, MetaSingle>) {
    std::vector<base::Uuid> out;
    if (tree.value() && meta_holds_term(*tree.value(), kind, term))
      out.push_back(signed_id(*tree.value()));
    return out;
  } else if constexpr (detail::IsLayeredTree<U>::value) {
    auto staged = ids_with_term(tree.staged(), kind, term);
    if (!staged) return std::nullopt;
    auto below = ids_with_term(tree.base(), kind, term);
    if (!below) return std::nullopt;
    const auto& hidden = tree.hidden_ids();
    std::vector<base::Uuid> out;
    out.reserve(below->size() + staged->size());
    for (const auto& id : *below)
      if (!tree.staged().maybe_find(id) && !(!hidden.empty() && hidden.contains(id)))
        out.push_back(id);
    for (const auto& id : *staged)
      if (hidden.empty() || !hidden.contains(id)) out.push_back(id);
    return out;
  } else {
    return std::nullopt;
  }
}

template <class T>
std::optional<std::vector<base::Uuid>> ids_with_term(const T& tree, MetaTerm kind,
                                                     const base::Uuid& id) {
  return ids_with_term(tree, kind, term_bytes(id));
}

// Whether every layer of `tree` answers ids_with_term.
template <class T>
constexpr bool answers_terms() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsCachingTree<U>::value) {
    return answers_terms<typename U::Inner>();
  } else if constexpr (detail::IsTreeRef<U>::value) {
    return answers_terms<decltype(std::declval<const U&>().get())>();
  } else if constexpr (detail::IsCoreTree<U>::value) {
    return detail::TermTable<std::remove_cvref_t<decltype(std::declval<const U&>().table())>>;
  } else if constexpr (std::is_same_v<U, MetaList> || std::is_same_v<U, MetaSingle>) {
    return true;
  } else if constexpr (detail::IsLayeredTree<U>::value) {
    return answers_terms<typename U::BaseTree>() && answers_terms<typename U::StagedTree>();
  } else {
    return false;
  }
}

}  // namespace ks::tree
