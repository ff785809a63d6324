#pragma once
// Chat documents: a transcript of messages, one compact JSON object a line, each line ended by
// a line feed. Members a message does not know are kept and written back after the known ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/encoding/json_value.h"

namespace ks::merge {

struct ModelSelection {
  std::string provider;
  std::string model;
  static constexpr std::string_view kName = "ModelSelection";
  static constexpr auto fields() {
    return std::tuple{base::field("provider", &ModelSelection::provider),
                      base::field("model", &ModelSelection::model)};
  }
  bool operator==(const ModelSelection&) const = default;
};

struct ChatConfig {
  std::optional<ModelSelection> model;
  std::optional<std::string> effort;
  std::optional<std::vector<std::string>> scope;
  encoding::JsonExtraMembers extra;
  static constexpr std::string_view kName = "ChatConfig";
  static constexpr bool kJsonOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{
        base::field("model", &ChatConfig::model), base::field("effort", &ChatConfig::effort),
        base::field("scope", &ChatConfig::scope), base::field("extra", &ChatConfig::extra)};
  }
  bool operator==(const ChatConfig&) const = default;
};

struct ToolRecord {
  std::string name;
  encoding::JsonValue args;
  std::string result;
  static constexpr std::string_view kName = "ToolRecord";
  static constexpr auto fields() {
    return std::tuple{base::field("name", &ToolRecord::name),
                      base::field("args", &ToolRecord::args),
                      base::field("result", &ToolRecord::result)};
  }
  bool operator==(const ToolRecord&) const = default;
};

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  static constexpr std::string_view kName = "Usage";
  static constexpr auto fields() {
    return std::tuple{base::field("input", &Usage::input), base::field("output", &Usage::output),
                      base::field("cache_read", &Usage::cache_read),
                      base::field("cache_write", &Usage::cache_write)};
  }
  bool operator==(const Usage&) const = default;
};

struct Message {
  std::string from;
  std::string content;
  std::int64_t ts = 0;
  std::optional<base::Uuid> id;
  std::optional<base::Uuid> reply_to;
  bool agent = false;
  std::optional<ToolRecord> tool;
  std::optional<Usage> usage;
  bool error = false;
  std::optional<ChatConfig> config;
  encoding::JsonExtraMembers extra;

  static constexpr std::string_view kName = "Message";
  static constexpr bool kJsonOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{base::field("from", &Message::from),
                      base::field("content", &Message::content),
                      base::field("ts", &Message::ts),
                      base::field("id", &Message::id),
                      base::field("reply_to", &Message::reply_to),
                      base::field("agent", &Message::agent),
                      base::field("tool", &Message::tool),
                      base::field("usage", &Message::usage),
                      base::field("error", &Message::error),
                      base::field("config", &Message::config),
                      base::field("extra", &Message::extra)};
  }
  // Whole values: every member, the unknown ones included (their order aside).
  bool operator==(const Message&) const = default;
};

struct ChatTranscript {
  std::vector<Message> messages;  // sorted by ts, stably
  // False when some line held something that is not a message (or the text is not UTF-8):
  // writing the messages back would lose it.
  bool complete = true;
};

// The messages of a document, sorted by ts (stable). Blank lines are skipped; a line that does
// not read as a message is skipped too and marks the transcript incomplete. Never fails.
ChatTranscript parse_chat(base::ByteView bytes);

// One compact line a message, each ended by a line feed; no messages, the empty text.
std::string write_chat(const std::vector<Message>& messages);

// The compact JSON of one message (no line feed).
std::string chat_message_json(const Message& message);

// Messages only the remote added are taken over, messages the remote removed or replaced are
// dropped, the result is sorted by ts. Nothing when a version cannot be read whole: merging
// it would drop the lines it could not read.
std::optional<base::Bytes> chat_merge(base::ByteView base, base::ByteView local,
                                      base::ByteView remote);

}  // namespace ks::merge
