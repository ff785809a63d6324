#pragma once
// The words of a command line as the shell's completion hands them over, and the candidates as
// the shell must be given them back. Bash and zsh pass each word as typed, quotes and
// backslashes included; fish passes the word under the cursor as typed and the others already
// unquoted. A name with a space or a quote completes to a word the shell reads back as that
// name: bash inserts what it is given, so its candidates are quoted here; zsh and fish quote
// what they insert themselves.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelle {

struct ShellWord {
  std::string text;  // the word with its quoting removed
  // The quote still open where the word ends ('\'' or '"'), 0 when none, and where it opened.
  char open_quote = 0;
  std::size_t open_at = 0;
};

// POSIX shell rules as bash and zsh apply them: backslash outside quotes, '...', "..." (where a
// backslash escapes only $ ` " \ and a line end) and $'...' with its usual escapes.
ShellWord unquote_posix_word(std::string_view raw);
// fish's rules: backslash escapes outside quotes; inside '...' only \' and \\; inside "..." only
// \" \\ \$ and a line end.
ShellWord unquote_fish_word(std::string_view raw);

// `text` as bash must insert it after the point where it replaces the word: inside the quote
// `open_quote` (0: none, '\'' or '"') that is open there, so that the shell reads `text` back.
std::string quote_for_bash(std::string_view text, char open_quote);

}  // namespace kestrelle
