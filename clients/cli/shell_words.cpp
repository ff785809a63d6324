/*
 * Removes shell quoting from typed words and adds it to names for bash. Both readers walk the word
 * with one index and enter a quoted run with a second; a run that reaches the end of the input
 * stops the reading, with the quote and its position recorded. The bash quoter takes that same
 * quote character, since it decides how each byte must be written. Bytes from 0x80 up match no
 * quoting rule, so UTF-8 characters pass through intact.
 */
#include "cli/shell_words.h"

#include <fmt/format.h>

namespace kestrelle {
namespace {

// The -1 for a character that is no hex digit is what ends the digit loop in shell_c_escape.
int shell_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape of $'...' or of fish outside quotes, at raw[i] just after the backslash; appends its
// character and returns the index after it.
std::size_t shell_c_escape(std::string_view raw, std::size_t i, std::string& out) {
  // Read without a bounds check: callers must first make sure that a character follows the
  // backslash.
  const char c = raw[i];
  // The one-letter escapes and the characters they stand for, position by position.
  static constexpr std::string_view kLetters = "ntrabefv";
  static constexpr std::string_view kMeant = "\n\t\r\a\b\x1b\f\v";
  if (const auto k = kLetters.find(c); k != std::string_view::npos) {
    out += kMeant[k];
    return i + 1;
  }
  switch (c) {
    case 'x': {
      int v = 0;
      std::size_t j = i + 1;
      // Takes two digits at most, so the value fits one byte: \x41b gives "A" and leaves "b" as
      // ordinary text.
      for (; j < raw.size() && j < i + 3 && shell_hex_value(raw[j]) >= 0; ++j)
        v = v * 16 + shell_hex_value(raw[j]);
      // No digit followed, so the backslash and the x stay as text and reading goes on at the next
      // character.
      if (j == i + 1) {
        out += "\\x";
        return j;
      }
      out += static_cast<char>(v);
      return j;
    }
    default:
      // Any other character stands for itself. This is how \' inside $'...' adds a quote without
      // ending the run.
      out += c;
      return i + 1;
  }
}

bool bash_special_char(unsigned char c) {
  static constexpr std::string_view kSpecial = " \t\\'\"$`!&;|<>(){}[]*?#~^";
  return kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

bool shell_is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

ShellWord unquote_posix_word(std::string_view raw) {
  ShellWord w;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\\') {
      // A backslash before a line end joins the lines and adds nothing, nor does one at the very
      // end of the word. In that last case the index moves past the end, which the loop's
      // comparison allows.
      if (i + 1 < raw.size() && raw[i + 1] != '\n') w.text += raw[i + 1];
      i += 2;
    } else if (c == '\'' || (c == '$' && i + 1 < raw.size() && raw[i + 1] == '\'')) {
      const bool ansi = c == '$';
      // The position reported is the quote's, not the dollar's: an unfinished $'ab gives 1.
      const std::size_t quote = ansi ? i + 1 : i;
      std::size_t j = quote + 1;
      for (; j < raw.size() && raw[j] != '\'';) {
        if (ansi && raw[j] == '\\' && j + 1 < raw.size()) {
          j = shell_c_escape(raw, j + 1, w.text);
        } else {
          w.text += raw[j++];
        }
      }
      if (j >= raw.size()) {
        w.open_quote = '\'';
        w.open_at = quote;
        return w;
      }
      i = j + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < raw.size() && raw[j] != '"'; ++j) {
        // Before any other character the backslash is kept: "a\b" reads as a\b.
        if (raw[j] == '\\' && j + 1 < raw.size() &&
            std::string_view("$`\"\\\n").find(raw[j + 1]) != std::string_view::npos) {
          if (raw[j + 1] != '\n') w.text += raw[j + 1];
          ++j;
        } else {
          w.text += raw[j];
        }
      }
      if (j >= raw.size()) {
        w.open_quote = '"';
        w.open_at = i;
        return w;
      }
      i = j + 1;
    } else {
      w.text += c;
      ++i;
    }
  }
  return w;
}

ShellWord unquote_fish_word(std::string_view raw) {
  ShellWord w;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\\') {
      if (i + 1 >= raw.size()) break;
      // Outside quotes fish reads letter escapes, so a\tb holds a tab here, while
      // unquote_posix_word makes it "atb".
      i = raw[i + 1] == '\n' ? i + 2 : shell_c_escape(raw, i + 1, w.text);
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (; j < raw.size() && raw[j] != c; ++j) {
        const std::string_view escapable = c == '\'' ? "'\\" : "\"\\$\n";
        if (raw[j] == '\\' && j + 1 < raw.size() &&
            escapable.find(raw[j + 1]) != std::string_view::npos) {
          if (raw[j + 1] != '\n') w.text += raw[j + 1];
          ++j;
        } else {
          w.text += raw[j];
        }
      }
      if (j >= raw.size()) {
        w.open_quote = c;
        w.open_at = i;
        return w;
      }
      i = j + 1;
    } else {
      w.text += c;
      ++i;
    }
  }
  return w;
}

// Writes neither the opening nor the closing quote: with one open, the result ends with it still
// open.
std::string quote_for_bash(std::string_view text, char open_quote) {
  std::string out;
  for (unsigned char c : text) {
    const std::string ansi = fmt::format("$'\\x{:02x}'", c);
    if (open_quote == '"') {
      // Inside double quotes a backslash keeps "!" from history expansion but stays itself, so
      // "!" and control characters step out of the quotes and back in.
      if (c == '!') {
        out += "\"\\!\"";
      } else if (shell_is_control(c)) {
        out += "\"" + ansi + "\"";
      } else {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += static_cast<char>(c);
      }
    } else if (open_quote == '\'') {
      if (c == '\'') {
        // Single quotes have no escape inside, so the run is closed, a quote is added with a
        // backslash, and a new run opens: it's becomes it'\''s.
        out += "'\\''";
      } else if (shell_is_control(c)) {
        out += "'" + ansi + "'";
      } else {
        out += static_cast<char>(c);
      }
    } else if (shell_is_control(c)) {
      out += ansi;
    } else {
      if (bash_special_char(c)) out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kestrelle
