/*
 * Reads chat files of one JSON message per line, writes them back, and merges two edited copies
 * against their common base. Parsing skips what it cannot read but clears the complete flag, and
 * the merge depends on that flag to refuse such input. Messages are matched by full equality, so
 * an edited message counts as one removed and another added.
 */
#include "ks/merge/chat.h"

#include <algorithm>

#include "base/utf8.h"
#include "ks/api/json.h"

namespace ks::merge {

namespace {

bool chat_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

void chat_sort(std::vector<Message>& m) {
  std::stable_sort(m.begin(), m.end(),
                   [](const Message& a, const Message& b) { return a.ts < b.ts; });
}

}  // namespace

ChatTranscript parse_chat(base::ByteView bytes) {
  ChatTranscript out;
  const std::string_view text = base::as_text(bytes);
  // Invalid UTF-8 anywhere rejects the whole text, with no messages returned.
  if (!base::is_utf8(text)) {
    out.complete = false;
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (chat_blank(line)) continue;
    auto m = encoding::from_json_text<Message>(line);
    if (!m) {
      out.complete = false;
      continue;
    }
    out.messages.push_back(std::move(*m));
  }
  chat_sort(out.messages);
  return out;
}

std::string chat_message_json(const Message& message) {
  return encoding::to_json(message);
}

std::string write_chat(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += chat_message_json(m);
    out += '\n';
  }
  return out;
}

std::optional<base::Bytes> chat_merge(base::ByteView base, base::ByteView local,
                                      base::ByteView remote) {
  const auto b = parse_chat(base);
  auto l = parse_chat(local);
  const auto r = parse_chat(remote);
  // Merging rewrites the file from parsed messages, so going on here would drop the unreadable
  // lines.
  if (!b.complete || !l.complete || !r.complete) return std::nullopt;
  const auto in = [](const std::vector<Message>& list, const Message& m) {
    return std::find(list.begin(), list.end(), m) != list.end();
  };
  std::vector<Message> result = std::move(l.messages);
  for (const auto& m : r.messages) {
    // A remote message that is in the base but not in the result was deleted locally and must not
    // return. Checking the result also keeps a message added on both sides from appearing twice.
    if (!in(b.messages, m) && !in(result, m)) result.push_back(m);
  }
  // Drops what the remote side deleted. With base A B, local A B C and remote B D, the result
  // grows to A B C D and then loses A.
  std::erase_if(result, [&](const Message& m) { return in(b.messages, m) && !in(r.messages, m); });
  chat_sort(result);
  return base::to_bytes(write_chat(result));
}

}  // namespace ks::merge
