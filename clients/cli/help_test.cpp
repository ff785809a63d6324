/*
 * Pins the rendered help of the real command tree to exact text, spacing included. The tree is
 * built once and shared; a helper walks it by subcommand names, joins those names into the full
 * path and renders the node it reaches. The cases cover groups and leaves, with and without help
 * of their own, so rewording, renaming or reordering what these nodes show must be matched here.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/settings.h"
#include "cli/tree.h"

namespace kestrelle {
namespace {

// The static is built on the first call and lives until the program ends, so the reference
// returned here stays valid across tests.
const Command& tree() {
  static const Command root = build_kestrelle_tree();
  return root;
}

// Starts at the root and takes one name per step, so {"account", "new"} renders the node under the
// path "kestrelle account new", and an empty list renders the root. A name that is not found
// returns a plain text, so a mistyped path shows up as a failed comparison and not as a null
// dereference.
std::string help_of(std::vector<std::string> path) {
  const Command* node = &tree();
  std::string full = "kestrelle";
  for (const auto& p : path) {
    node = node->find(p);
    if (node == nullptr) return "no such command";
    full += " " + p;
  }
  return render_help(*node, full);
}

// The longest name, "migrate-from", sets the help column for the flags as well as the commands.
// "--version" is listed here because the root has a version; the other nodes tested below show
// just "--help".
TEST(Help, Root) {
  EXPECT_EQ(help_of({}),
            "kestrelle -- The private, polished note-taking platform.\n"
            "\n"
            "usage: kestrelle <command>\n"
            "\n"
            "commands:\n"
            "  account        account management commands\n"
            "  import         import files from your file system into kestrelle\n"
            "  debug          investigative commands\n"
            "  delete         delete a file\n"
            "  duplicate      duplicate a document in place (same folder, auto-named copy)\n"
            "  edit           edit a document\n"
            "  export         export a kestrelle file to your file system\n"
            "  fs             use your kestrelle files with your local filesystem by mounting an "
            "NFS drive to /tmp/kestrelle\n"
            "  list           list files and file information\n"
            "  move           move a file to a new parent\n"
            "  new            create a new file at the given path or do nothing if it exists\n"
            "  cat            print a document to stdout\n"
            "  write          write stdin to a document, creating it if it does not exist\n"
            "  rename         rename a file\n"
            "  share          sharing related commands\n"
            "  subaccount     accounts for scripts and tools, billed to your premium account\n"
            "  search         search file paths and document contents\n"
            "  migrate-from   transfer files from an existing platform\n"
            "  sync           sync your local changes back to kestrelle servers\n"
            "  completions    generate completions for a given shell\n"
            "\n"
            "flags:\n"
            "  --help         print this help\n"
            "  --version      print the version");
}

// "unsubscribe" has 11 characters, so the help starts 14 after the indent, in both sections. "new"
// has no help and must end right after its name, without padding.
TEST(Help, GroupListsItsSubcommandsInOrderAndOnesWithoutHelpBare) {
  EXPECT_EQ(help_of({"account"}),
            "kestrelle account -- account management commands\n"
            "\n"
            "usage: kestrelle account <command>\n"
            "\n"
            "commands:\n"
            "  new\n"
            "  import        import an existing account from a key or phrase\n"
            "  export        reveal your account key or account phrase\n"
            "  subscribe     get a link to subscribe to premium for 30 GB of storage\n"
            "  billing       get a link to manage your stripe billing, card, invoices, or "
            "cancellation\n"
            "  unsubscribe   stop renewing your subscription; premium lasts until the period ends\n"
            "  status        show your account status\n"
            "\n"
            "flags:\n"
            "  --help        print this help");
}

// "-r, --recursive" is the longest name with 15 characters, which gives a width of 18 and ten
// spaces after "[target]". The default both puts the argument in square brackets and adds
// "(default: /)" to its help. The "(short: ...)" notes are part of the tree's own help texts; the
// renderer adds just the leading "-l, " form.
TEST(Help, LeafWithShortFlagsAndADefault) {
  EXPECT_EQ(help_of({"list"}),
            "kestrelle list -- list files and file information\n"
            "\n"
            "usage: kestrelle list [--long] [--recursive] [--paths] [target]\n"
            "\n"
            "arguments:\n"
            "  [target]          file path location whose files will be listed (default: /)\n"
            "\n"
            "flags:\n"
            "  -l, --long        long listing: id, type, size, modified time, and share info "
            "(short: -l)\n"
            "  -r, --recursive   include all children recursively; implies --paths (short: "
            "-r/-R)\n"
            "  -p, --paths       display the full path of each entry (short: -p)\n"
            "  --help            print this help");
}

// Without help of its own the title is the bare path, with no " -- ". "--api_url=<value>" has 17
// characters, placeholder included, and so sets a width of 20.
TEST(Help, LeafWithValueFlagsAndNoHelpOfItsOwn) {
  EXPECT_EQ(help_of({"account", "new"}),
            "kestrelle account new\n"
            "\n"
            "usage: kestrelle account new <username> [--api_url=<value>]\n"
            "\n"
            "arguments:\n"
            "  <username>          your desired username.\n"
            "\n"
            "flags:\n"
            "  --api_url=<value>   location of the kestrelle server you're trying to use. If not "
            "provided will check the API_URL env var, and then fall back to " +
                std::string(kDefaultApiUrl) +
                "\n"
                "  --help              print this help");
  // A path flag shows "<path>" where other value flags show "<value>". The usage line keeps the
  // order of the node's inputs, although the rows below are split into arguments and flags.
  EXPECT_EQ(help_of({"write"}),
            "kestrelle write -- write stdin to a document, creating it if it does not exist\n"
            "\n"
            "usage: kestrelle write <target> [--append] [--base=<path>]\n"
            "\n"
            "arguments:\n"
            "  <target>        kestrelle file path or ID\n"
            "\n"
            "flags:\n"
            "  -a, --append    don't overwrite the specified ks file, append to it\n"
            "  --base=<path>   a copy of the document as you read it, e.g. --base=read.md; "
            "changes made since then are merged with yours, or nothing is written if they can't "
            "be\n"
            "  --help          print this help");
}

// `help` is compared as an optional, so a missing help fails the comparison and is not
// dereferenced.
TEST(Help, BearHelpNamesTheApplicationsAddress) {
  EXPECT_EQ(tree().find("migrate-from")->find("bear")->help,
            "migrate your files from " + std::string(kBearWebAddress) +
                " Export as md and using the 'export attachments' option.");
}

}  // namespace
}  // namespace kestrelle
