/*
 * Pins down completion from the inside out. The first test asks complete_words directly, the
 * second goes through the `complete` command that the shells call, the third compares the printed
 * scripts with the copies held here, and the last loads the printed bash script into bash and lets
 * it call the program. A candidate thus travels from the command tree to a line of output and on
 * to COMPREPLY. The marker ":disk-path:" starts on the same route, and the scripts swap it for the
 * shell's own file completion.
 */
#include "cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/test_support.h"
#include "cli/tree.h"

namespace kestrelle {
namespace {

using ::testing::ElementsAreArray;
using Words = std::vector<std::string>;

// Built on the first call and kept, so the rows are all answered from the same tree.
const Command& tree() {
  static const Command root = build_kestrelle_tree();
  return root;
}

TEST(Completion, CandidatesForTheWordUnderTheCursor) {
  struct Case {
    Words words;
    // Index into words, with the program name as 0. It may equal words.size(): {"kestrelle"} at 1
    // expects the same list as {"kestrelle", ""} at 1, a word not begun yet.
    std::size_t position;
    Words want;
  };
  // A flag already given is not offered again, in whichever form it came: after `list -l`, "--"
  // gives --recursive and --paths but not --long. A trailing "=" marks a flag that needs a value;
  // --long works without one, so it is offered bare and lists true and false once "--long=" is
  // typed.
  const std::vector<Case> cases = {
      {{"kestrelle", ""}, 1, {"account",    "import", "debug",        "delete", "duplicate",
                              "edit",       "export", "fs",           "list",   "move",
                              "new",        "cat",    "write",        "rename", "share",
                              "subaccount", "search", "migrate-from", "sync",   "completions"}},
      {{"kestrelle"}, 1, {"account",    "import", "debug",        "delete", "duplicate",
                          "edit",       "export", "fs",           "list",   "move",
                          "new",        "cat",    "write",        "rename", "share",
                          "subaccount", "search", "migrate-from", "sync",   "completions"}},
      {{"kestrelle", "s"}, 1, {"share", "subaccount", "search", "sync"}},
      {{"kestrelle", "-"}, 1, {"--help", "--version"}},
      {{"kestrelle", "account", "-"}, 2, {"--help"}},
      {{"kestrelle", "account", "s"}, 2, {"subscribe", "status"}},
      {{"kestrelle", "account"},
       2,
       {"new", "import", "export", "subscribe", "billing", "unsubscribe", "status"}},
      {{"kestrelle", "migrate-from", ""}, 2, {"bear"}},
      {{"kestrelle", "list", "-"}, 2, {"--long", "--recursive", "--paths", "--help"}},
      {{"kestrelle", "list", "-l", "--"}, 3, {"--recursive", "--paths"}},
      {{"kestrelle", "list", "--long=true", "-R", "-"}, 4, {"--paths"}},
      {{"kestrelle", "list", "--long="}, 2, {"--long=true", "--long=false"}},
      {{"kestrelle", "list", "--long=f"}, 2, {"--long=false"}},
      {{"kestrelle", "write", "doc.md", "--"}, 3, {"--append", "--base="}},
      {{"kestrelle", "account", "new", "--api"}, 3, {"--api_url="}},
      {{"kestrelle", "edit", "--editor="},
       2,
       {"--editor=vim", "--editor=nvim", "--editor=emacs", "--editor=helix", "--editor=nano",
        "--editor=sublime", "--editor=code"}},
      {{"kestrelle", "edit", "--editor=n"}, 2, {"--editor=nvim", "--editor=nano"}},
      {{"kestrelle", "edit", "--editor=x"}, 2, {}},
      {{"kestrelle", "edit", "--editor=vim", "--editor="}, 3, {}},
      {{"kestrelle", "completions", ""}, 2, {"bash", "zsh", "fish"}},
      {{"kestrelle", "completions", "z"}, 2, {"zsh"}},
      {{"kestrelle", "completions", "bash", ""}, 3, {}},
      // Paths on disk are the shell's to complete.
      {{"kestrelle", "import", ""}, 2, {":disk-path:"}},
      {{"kestrelle", "import", "notes/a"}, 2, {":disk-path:"}},
      {{"kestrelle", "import", "a.md", ""}, 3, {}},
      {{"kestrelle", "export", "/notes", "out/"}, 3, {":disk-path:"}},
      {{"kestrelle", "export", "--force", "/notes", ""}, 4, {":disk-path:"}},
      {{"kestrelle", "migrate-from", "bear", "~/Bear"}, 3, {":disk-path:"}},
      {{"kestrelle", "write", "doc.md", "--base="}, 3, {":disk-path:"}},
      {{"kestrelle", "write", "doc.md", "--base=read"}, 3, {":disk-path:"}},
      {{"kestrelle", "write", "--base=r.md", "--base="}, 3, {}},
      // Completers that read the tree report their failure as no candidates.
      {{"kestrelle", "cat", ""}, 2, {}},
      {{"kestrelle", "share", "new", "doc", ""}, 4, {}},
      {{"kestrelle", "frob", ""}, 2, {}},
      {{"kestrelle", "s"}, 0, {}},
  };
  for (const auto& c : cases) {
    // Order counts, since ElementsAreArray compares position by position. An empty want demands no
    // candidates at all.
    EXPECT_THAT(complete_words(tree(), c.words, c.position), ElementsAreArray(c.want))
        << ::testing::PrintToString(c.words) << " at " << c.position;
  }
}

TEST(Completion, CallbackAnswersOneCandidateALine) {
  struct Case {
    // The arguments after the program's own name: `complete`, the shell, the cursor's index, then
    // the words. The "kestrelle" among them is word 0 of the line being completed.
    Words args;
    std::string out;
  };
  // For bash the pieces count as one word: `--editor`, `=`, `n` at index 4 act as "--editor=n",
  // which matches --editor=nvim and --editor=nano. zsh passes the flag in one piece and gets its
  // candidates whole.
  const std::vector<Case> cases = {
      {{"complete", "bash", "1", "kestrelle", "ac"}, "account\n"},
      {{"complete", "zsh", "2", "kestrelle", "account", "ex"}, "export\n"},
      {{"complete", "fish", "2", "kestrelle", "completions", ""}, "bash\nzsh\nfish\n"},
      {{"complete", "FISH", "2", "kestrelle", "completions", "f"}, "fish\n"},
      // Bash splits at "=": the candidate is cut to what follows the "=".
      {{"complete", "bash", "4", "kestrelle", "edit", "--editor", "=", "n"}, "nvim\nnano\n"},
      {{"complete", "bash", "3", "kestrelle", "edit", "--editor", "="},
       "vim\nnvim\nemacs\nhelix\nnano\nsublime\ncode\n"},
      {{"complete", "bash", "4", "kestrelle", "list", "--long", "=", "t"}, "true\n"},
      {{"complete", "zsh", "2", "kestrelle", "edit", "--editor=n"},
       "--editor=nvim\n--editor=nano\n"},
      {{"complete", "bash", "x", "kestrelle", ""}, ""},
      {{"complete", "bash", "2", "kestrelle", "import", "'my f"}, ":disk-path:\n"},
      {{"complete", "bash", "5", "kestrelle", "write", "d.md", "--base", "=", "r"},
       ":disk-path:\n"},
      {{"complete", "zsh", "3", "kestrelle", "export", "/a.md", ""}, ":disk-path:\n"},
      {{"complete", "fish", "3", "kestrelle", "migrate-from", "bear", "x"}, ":disk-path:\n"},
      {{"complete", "bash", "1", "kestrelle", "zzz"}, ""},
  };
  for (const auto& c : cases) {
    auto r = testing::run_kestrelle(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    // A position that is no number ("x") and a word nothing matches both end as an empty, silent
    // success, so pressing Tab puts no error on the prompt.
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
  }
}

// Compared byte for byte with the program's output, so a change to the script must be made here
// too. `IFS= read -r` keeps spaces and backslashes in a candidate. A lone candidate ending in "/"
// or "=" gets no space after it, as more of the word is to come. compopt fails outside a real
// completion, hence its discarded errors and the final `return 0`.
const char kBash[] = R"SH(# bash completion for kestrelle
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

// CURRENT counts from 1, the callback from 0, hence the subtraction. Candidates are split in two
// because `-S ''` drops the trailing space for a whole compadd call. The funcstack check tells the
// two ways of loading apart: autoloaded from $fpath, the file is the body of _kestrelle and must
// run it at once; sourced, it only registers it.
const char kZsh[] = R"SH(#compdef kestrelle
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

// The words before the cursor exclude the current one, so their count is also its index from 0.
const char kFish[] = R"SH(# fish completion for kestrelle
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

TEST(Completion, ScriptsForEachShell) {
  struct Case {
    std::string shell;
    std::string script;
  };
  for (const auto& c : std::vector<Case>{
           {"bash", kBash}, {"zsh", kZsh}, {"fish", kFish}, {"BASH", kBash}, {"Zsh", kZsh}}) {
    auto r = testing::run_kestrelle({"completions", c.shell});
    EXPECT_EQ(r.out, c.script) << c.shell;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // An unknown shell leaves standard output empty, so nothing reaches a `source` reading from it.
  auto r = testing::run_kestrelle({"completions", "tcsh"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unsuppored shell, choices are bash, zsh, and fish\n");
  EXPECT_EQ(r.status, 1);
}

// The text to put between single quotes in a shell command line.
std::string single_quoted_body(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and
      // reopen: it's becomes it'\''s.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// The bash script, loaded into a real bash, fills COMPREPLY through the callback.
TEST(Completion, BashScriptCallsTheProgramBack) {
  // The folder of the program under test goes first in PATH, where both the `source` line and the
  // callback inside the script look it up.
  std::string dir = std::string(KESTRELLE_BIN).substr(0, std::string(KESTRELLE_BIN).rfind('/'));
  struct Case {
    // Pasted into a bash array literal, so bash splits it: '' becomes an empty word, and in
    // "kestrelle edit --editor = n" the n is word 4.
    std::string words;
    int cword;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"kestrelle ac", 1, "account\n"},
                                         {"kestrelle edit --editor = n", 4, "nvim\nnano\n"},
                                         {"kestrelle account new --api", 3, "--api_url=\n"},
                                         {"kestrelle cat ''", 2, ""}}) {
    // The steps are chained with && so that a failed one shows in the exit status. The count is
    // checked first because printf without arguments would still print a newline, and no
    // candidates must give "".
    std::string script = "source <(kestrelle completions bash) && COMP_WORDS=(" + c.words +
                         ") && COMP_CWORD=" + std::to_string(c.cword) +
                         " && _kestrelle && "
                         "{ ((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"; }";
    std::string cmd = "PATH='" + dir + "':\"$PATH\" bash -c '" + single_quoted_body(script) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the shell and returns its wait status, which is 0 only for a normal exit
    // with code 0.
    EXPECT_EQ(pclose(p), 0) << c.words;
    EXPECT_EQ(out, c.want) << c.words;
  }
}

}  // namespace
}  // namespace kestrelle
