#pragma once
// The body of one "/upsert-file-metadata-v2", written a change at a time as its records are
// signed: the same bytes as the request of the whole list encoded at once, without the list.
// A first sync upserts the whole account; held as its records, the list was the largest thing
// the sync held, and it was encoded twice beside itself (once to be signed, once to be sent).
//
//   UpsertBody body;
//   body.reserve(bound);                  // optional: room for all, so the bytes never move
//   body.add(old ? &*old : nullptr, signed_new);
//   auto r = send_file_metadata(client, account, body);   // endpoints.h
//   for (std::size_t i = 0; i < body.size(); ++i) record(body.new_value(i));
#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "ks/model/meta.h"

namespace ks::net {

class UpsertBody {
 public:
  UpsertBody();

  // Room for `bytes` of changes in all.
  void reserve(std::size_t bytes);
  // One change: the file's last-synced record (none for a new file) and its new one.
  void add(const model::SignedMeta* old, const model::SignedMeta& new_);

  std::size_t size() const { return new_at_.size(); }
  bool empty() const { return new_at_.empty(); }
  // The new record of the i-th change, read back from the bytes; the same before and after the
  // body was sent.
  model::SignedMeta new_value(std::size_t i) const;

  // The encoded request value (the list), and after a send what follows it.
  base::Bytes& bytes() { return bytes_; }
  const base::Bytes& bytes() const { return bytes_; }
  std::size_t value_end() const { return value_end_; }

 private:
  base::Bytes bytes_;
  std::size_t value_end_ = 0;
  std::vector<std::size_t> new_at_;
};

}  // namespace ks::net
