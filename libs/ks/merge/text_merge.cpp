#include "ks/merge/text_merge.h"

#include <iterator>
#include <utility>
#include <vector>

#include "ks/merge/text_buffer.h"
#include "ks/merge/text_diff.h"

namespace ks::merge {

std::string text_merge(std::string_view base, std::string_view local, std::string_view remote) {
  // The base is segmented and tokenised once, for both diffs and for the buffer.
  TokenIds interner;
  auto old_side = DiffBase::prepare(base, interner);
  auto edits = text_diff(old_side, interner, local);
  auto remote_edits = text_diff(old_side, interner, remote);
  edits.insert(edits.end(), std::make_move_iterator(remote_edits.begin()),
               std::make_move_iterator(remote_edits.end()));
  // Local edits first, all against the base: each remote edit moves over every local one.
  auto buffer = TextBuffer::from_text(base, std::move(old_side.bounds));
  buffer.queue(edits);
  buffer.update();
  return buffer.text();
}

}  // namespace ks::merge
