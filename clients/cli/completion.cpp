/*
 * Answers a shell's Tab request and holds the scripts that send it. answer_completion reads the
 * position, joins the pieces bash has split, strips the quoting and calls complete_words, which
 * walks the command tree and offers subcommands, flags or an input's candidates. The result goes
 * out one per line, for bash cut and quoted again. An unreadable position, an unknown subcommand
 * and a failed completer all end in no candidates. Scripts and code must agree on the text of
 * kDiskPathAnswer, which the scripts spell out themselves.
 */
#include "cli/completion.h"

#include <charconv>

#include "cli/output.h"
#include "cli/parser.h"
#include "cli/shell_words.h"
#include "cli/text.h"

namespace kestrelle {
namespace {

// COMP_CWORD already counts from 0 with the program's name first, so it is passed on unchanged. A
// lone candidate that ends in "/" or "=" gets no space after it, so the user can go on typing the
// path or the value.
constexpr std::string_view kBashScript = R"SH(# bash completion for kestrelle
# load it with: source <(kestrelle completions bash)
_kestrelle() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        COMPREPLY+=("$line")
    done < <(kestrelle complete bash "$COMP_CWORD" "${COMP_WORDS[@]}" 2>/dev/null)
    # A path on disk: readline's own file-name completion serves it.
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == ':disk-path:' ]]; then
        COMPREPLY=()
        compopt -o default 2>/dev/null
        return 0
    fi
    if [[ ${#COMPREPLY[@]} -eq 1 && ( ${COMPREPLY[0]} == */ || ${COMPREPLY[0]} == *= ) ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _kestrelle kestrelle
)SH";

// CURRENT counts from 1, hence the minus 1. The empty suffix applies to a whole compadd call, so
// "work/" and "notes.md" have to go in separate lists. The test at the end covers both ways of
// loading: autoloaded from $fpath the text is the function's body and must run at once, while
// sourced it has to register the function.
constexpr std::string_view kZshScript = R"SH(#compdef kestrelle
# zsh completion for kestrelle
# load it with: source <(kestrelle completions zsh), or save it as _kestrelle in your $fpath
_kestrelle() {
    local -a candidates open closed
    local c
    candidates=(${(f)"$(kestrelle complete zsh "$((CURRENT - 1))" "${words[@]}" 2>/dev/null)"})
    # A path on disk: zsh's own file completion serves it, after the "--name=" of a flag.
    if [[ ${#candidates} -eq 1 && ${candidates[1]} == ':disk-path:' ]]; then
        [[ $PREFIX == --*=* ]] && compset -P 1 '*='
        _files
        return
    fi
    for c in "${candidates[@]}"; do
        if [[ $c == */ || $c == *= ]]; then
            open+=("$c")
        else
            closed+=("$c")
        fi
    done
    (( ${#open} )) && compadd -S '' -- "${open[@]}"
    (( ${#closed} )) && compadd -- "${closed[@]}"
    return 0
}
if [[ "${funcstack[1]}" == "_kestrelle" ]]; then
    _kestrelle "$@"
else
    compdef _kestrelle kestrelle
fi
)SH";

// $words holds the words before the cursor, so its count is the index of the current one: for
// "kestrelle wo" that is 1. If $current expands to nothing, the position lies past the last word,
// which complete_words reads as an empty word.
constexpr std::string_view kFishScript = R"SH(# fish completion for kestrelle
# load it with: kestrelle completions fish | source
function __kestrelle_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l answer (kestrelle complete fish (count $words) $words $current 2>/dev/null)
    # A path on disk: fish's own file completion serves it, as for a command it knows nothing of.
    if test "$answer" = ':disk-path:'
        complete -C "__kestrelle_disk_path $current"
    else if set -q answer[1]
        printf '%s\n' $answer
    end
end
complete -c kestrelle -f -a '(__kestrelle_complete)'
)SH";

// Keeps the order and respects case; an empty partial keeps everything.
std::vector<std::string> keep_prefixed(std::vector<std::string> all, std::string_view partial) {
  std::vector<std::string> out;
  for (auto& c : all)
    if (std::string_view(c).starts_with(partial)) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> run_completer(const Completer& completer, std::string_view partial) {
  // Calling an empty std::function would throw, so an input without a completer is answered here.
  if (!completer) return {};
  auto c = completer(partial);
  if (!c) return {};
  return std::move(*c);
}

// A partial with "=" completes that flag's value, one without it completes flag names. given holds
// the words between the leaf's name and the cursor, and a flag found there is not offered again.
std::vector<std::string> complete_flags(const Command& leaf, std::span<const std::string> given,
                                        std::string_view partial) {
  auto taken = [&](const Input& in) {
    for (const auto& t : given)
      if (t.starts_with('-') && match_flag(in, t)) return true;
    return false;
  };
  // For "--editor=vi" the "=" is at 8, so name is "editor", value is "vi" and head is "--editor=".
  if (auto eq = partial.find('='); eq != std::string_view::npos && partial.starts_with("--")) {
    std::string_view name = partial.substr(2, eq - 2);
    std::string_view value = partial.substr(eq + 1);
    std::string head(partial.substr(0, eq + 1));
    for (const auto& in : leaf.inputs) {
      if (!in.is_flag() || in.name != name || taken(in)) continue;
      std::vector<std::string> values;
      if (in.kind == InputKind::Bool) {
        values = keep_prefixed({"true", "false"}, value);
      } else if (in.kind == InputKind::PathFlag) {
        // The marker goes back without head, since the scripts compare the whole line with it.
        return {std::string(kDiskPathAnswer)};
      } else {
        values = run_completer(in.completer, value);
      }
      std::vector<std::string> out;
      // Candidates replace the full word, so head goes back in front. The filter after it drops
      // values that do not continue what was typed.
      for (auto& v : values) out.push_back(head + v);
      return keep_prefixed(std::move(out), partial);
    }
    // An unknown flag, or one already given, gets no value candidates and does not fall back to
    // flag names.
    return {};
  }
  std::vector<std::string> all;
  for (const auto& in : leaf.inputs) {
    if (!in.is_flag() || taken(in)) continue;
    // The trailing "=" shows that a value must follow and tells the bash and zsh scripts to add no
    // space.
    all.push_back(in.kind == InputKind::Bool ? "--" + in.name : "--" + in.name + "=");
  }
  // Any word after the leaf's name, flag or positional, takes --help off the list.
  if (given.empty()) all.emplace_back("--help");
  return keep_prefixed(std::move(all), partial);
}

// An empty word has to be ruled out by itself: the search finds nothing in it either, and it would
// be glued to the word before.
bool is_break_only(std::string_view w) {
  return !w.empty() && w.find_first_not_of("=:") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> completion_script(std::string_view shell) {
  if (shell == "bash") return std::string(kBashScript);
  if (shell == "zsh") return std::string(kZshScript);
  if (shell == "fish") return std::string(kFishScript);
  return std::nullopt;
}

std::vector<std::string> complete_shell(std::string_view partial) {
  std::vector<std::string> all(std::begin(kShells), std::end(kShells));
  return keep_prefixed(std::move(all), partial);
}

std::vector<std::string> complete_words(const Command& root, std::span<const std::string> words,
                                        std::size_t position) {
  // At position 0 the count two lines below would wrap around, as it subtracts 1 from an unsigned
  // 0.
  if (position == 0 || words.empty()) return {};
  std::string_view partial = position < words.size() ? std::string_view(words[position]) : "";
  std::span<const std::string> before = words.subspan(1, std::min(position, words.size()) - 1);

  const Command* node = &root;
  std::size_t i = 0;
  // Each word before the cursor picks one level until a leaf is reached. A flag in between matches
  // no subcommand and so ends the search with nothing.
  while (node->is_group() && i < before.size()) {
    node = node->find(before[i]);
    if (node == nullptr) return {};
    ++i;
  }
  std::span<const std::string> given = before.subspan(i);

  if (node->is_group()) {
    std::vector<std::string> all;
    if (partial.starts_with('-')) {
      all.emplace_back("--help");
      if (node->version) all.emplace_back("--version");
    } else {
      for (const auto& sub : node->subcommands) all.push_back(sub.name);
    }
    return keep_prefixed(std::move(all), partial);
  }
  if (partial.starts_with('-')) return complete_flags(*node, given, partial);

  // Words already given use up the positionals in declared order. With inputs src, a flag force
  // and dest, and "a --force" given, filled is 1: src uses it up, the flag is skipped and dest is
  // completed.
  std::size_t filled = 0;
  for (const auto& t : given)
    if (!t.starts_with('-')) ++filled;
  for (const auto& in : node->inputs) {
    if (in.is_flag()) continue;
    if (filled == 0) {
      if (in.kind == InputKind::Path) return {std::string(kDiskPathAnswer)};
      return keep_prefixed(run_completer(in.completer, partial), partial);
    }
    --filled;
  }
  // Every positional already has its word, so there is nothing to offer.
  return {};
}

// request must hold at least the shell and the position, which are read without a check; the words
// after them may be absent.
void answer_completion(const Command& root, std::span<const std::string> request) {
  std::string shell = ascii_lower(request[0]);
  const std::string& pos_text = request[1];
  std::size_t position = 0;
  auto [p, ec] = std::from_chars(pos_text.data(), pos_text.data() + pos_text.size(), position);
  // from_chars stops at the first character that is not a digit, so the check on p is what turns
  // away "3x".
  if (ec != std::errc() || p != pos_text.data() + pos_text.size()) return;
  std::vector<std::string> words(request.begin() + 2, request.end());

  // Readline breaks words at "=" and ":" and replaces only the text after the break, so bash
  // hands over "--editor", "=", "vi". Join such pieces into the word the user typed and
  // remember where in it (as typed) bash's replacement begins.
  std::size_t cut = 0;
  if (shell == "bash") {
    std::vector<std::string> joined;
    std::size_t joined_position = position;
    bool glue_next = false;
    // For "kestrelle edit --editor = vi" with position 4, "=" starts at 8 and "vi" at 9 of the
    // joined "--editor=vi", so joined_position is 2 and cut is 9.
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::size_t start;
      // i > 1 keeps the first word after the program's name from being glued to that name.
      if (i > 1 && (is_break_only(words[i]) || glue_next) && !joined.empty()) {
        start = joined.back().size();
        joined.back() += words[i];
        glue_next = is_break_only(words[i]);
      } else {
        start = 0;
        joined.push_back(words[i]);
        glue_next = false;
      }
      if (i == position) {
        joined_position = joined.size() - 1;
        // With the cursor on the "=" itself the replacement starts after it, so its length is
        // added: 8 + 1 gives 9.
        cut = is_break_only(words[i]) ? start + words[i].size() : start;
      }
    }
    if (position >= words.size()) {
      // Moves the index back by the number of pieces merged: when five words became three,
      // position 5 becomes 3.
      joined_position = joined.size() + (position - words.size());
      cut = 0;
    }
    words = std::move(joined);
    position = joined_position;
  }

  // The words as the names they stand for: the completers compare names, not shell syntax.
  const bool fish = shell == "fish";
  ShellWord current;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // fish hands over the earlier words already unquoted.
    if (fish && i != position) {
      names.push_back(words[i]);
      continue;
    }
    ShellWord w = fish ? unquote_fish_word(words[i]) : unquote_posix_word(words[i]);
    // The text is copied before w may be moved from on the next line.
    names.push_back(w.text);
    if (i == position) current = std::move(w);
  }

  // Bash replaces from `cut`, or from just after a quote still open; what comes before stays as
  // typed, so each candidate is cut to the rest and quoted the way that quote needs.
  std::string kept;
  // For "--editor=vi" with cut 9, kept is "--editor=", so the candidate "--editor=vim" is cut to
  // "vim" below. The prefix is unquoted because candidates are plain names.
  if (shell == "bash" && position < words.size()) {
    const std::string& raw = words[position];
    const std::size_t from = current.open_quote ? current.open_at : std::min(cut, raw.size());
    kept = unquote_posix_word(std::string_view(raw).substr(0, from)).text;
  }

  const std::vector<std::string> candidates = complete_words(root, names, position);
  // Printed before the cutting and quoting below, since the scripts look for exactly this line.
  if (candidates.size() == 1 && candidates[0] == kDiskPathAnswer) {
    print_stdout(std::string(kDiskPathAnswer) + "\n");
    return;
  }
  std::string out;
  for (const auto& c : candidates) {
    // A name that reads like the answer for a path on disk would be taken for it.
    if (c == kDiskPathAnswer) continue;
    if (shell == "bash") {
      // A candidate that begins with kept is at least as long, which keeps the substr below in
      // range.
      if (!std::string_view(c).starts_with(kept)) continue;
      out += quote_for_bash(std::string_view(c).substr(kept.size()), current.open_quote);
    } else {
      // zsh and fish quote what they insert; a line end cannot travel in this one-a-line answer.
      if (c.find('\n') != std::string::npos) continue;
      out += c;
    }
    out += '\n';
  }
  print_stdout(out);
}

}  // namespace kestrelle
