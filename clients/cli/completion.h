#pragma once
// Shell completion. `kestrelle completions <shell>` prints a script that, on every Tab, calls
//
//   kestrelle complete <shell> <position> <word>...
//
// where the words are the command line as the shell split it, the program's name first, and
// <position> is the 0-based index of the word under the cursor (past the last word: a new, empty
// word). The answer is one candidate a line on standard output, each a full replacement of the
// word under the cursor; nothing when there is nothing to offer or a completer failed (an error
// message would land in the middle of the user's command line). The words come as typed, quotes
// and backslashes included (shell_words.h says how each shell's are read); for bash the
// candidates go back quoted, since bash inserts them as they are. Bash splits "--editor=vi"
// into three words; for "bash" the words are joined again and the candidates cut to the part
// that bash replaces. Where the word is a path on disk (the disk-path arguments, `--base=`), the
// answer is the one line kDiskPathAnswer, and the script hands the word to the shell's own file
// completion, which knows the disk, its quoting and "~" better than a callback could.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace kestrelle {

inline constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// The whole answer for a word that names a path on disk; the scripts look for it.
inline constexpr std::string_view kDiskPathAnswer = ":disk-path:";

// The script for "bash", "zsh" or "fish" (already lower-cased), or nothing for another shell.
std::optional<std::string> completion_script(std::string_view shell);

// The candidates for the word at `position` of `words` (words[0] is the program's name), as
// full words; for a path on disk, kDiskPathAnswer alone.
std::vector<std::string> complete_words(const Command& root, std::span<const std::string> words,
                                        std::size_t position);

// Answers `complete <shell> <position> <word>...` (`request` holds what follows "complete").
void answer_completion(const Command& root, std::span<const std::string> request);

// The completer of the shell argument of `completions`.
std::vector<std::string> complete_shell(std::string_view partial);

}  // namespace kestrelle
