/*
 * Pins down the texts and behaviour of the error model: names, user sentences, diagnostic forms,
 * backtraces, conversion of system and database errors, wrapping with a call site, and logging of
 * ignored errors. Most tests walk a table of inputs and expected texts, so a changed wording shows
 * up as a failed row. Some tests touch process-wide state, namely the backtrace switch, the log
 * hook and the spdlog registry, and put it back before they end. Tests that look for a stack in a
 * form need the switch to be on.
 */
#include "ks/model/errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <cerrno>
#include <sstream>

#include "ks/model/error_convert.h"

namespace ks {
namespace {

using base::Uuid;

// Ids that differ in their last byte alone, so that id(1) sorts before id(2) and the order of
// printed sets can be predicted.
Uuid id(std::uint8_t last) {
  Uuid u = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe000").value();
  u.bytes[15] = last;
  return u;
}

// Guards the match between KsErrTag and the name table, which the compiler does not check.
TEST(KsErrKind, NamesAndSentencesOfThePlainKindsInDeclarationOrder) {
  struct Row {
    KsErrTag tag;
    std::string_view name;
    std::string_view text;
  };
  // An empty text marks a kind whose sentence comes from its payload. The rows must follow the
  // enum's order, because the loop compares the row's index with the tag's value.
  const Row rows[] = {
      {KsErrKind::AccountExists, "AccountExists", "An account already exists"},
      {KsErrKind::AccountNonexistent, "AccountNonexistent", "You need an account to do that"},
      {KsErrKind::AccountStringCorrupted, "AccountStringCorrupted", "That account key is invalid"},
      {KsErrKind::AlreadyCanceled, "AlreadyCanceled",
       "Your subscription has already been cancelled"},
      {KsErrKind::AlreadyPremium, "AlreadyPremium", "Your account is already premium"},
      {KsErrKind::AppStoreAccountAlreadyLinked, "AppStoreAccountAlreadyLinked",
       "Your account is already linked to the App Store"},
      {KsErrKind::AlreadySyncing, "AlreadySyncing",
       "A sync is already in progress, cannot begin another sync at this time!"},
      {KsErrKind::CannotCancelSubscriptionForAppStore, "CannotCancelSubscriptionForAppStore",
       "You cannot cancel an app store subscription from here"},
      {KsErrKind::ClientUpdateRequired, "ClientUpdateRequired",
       "You must update your Kestrelle to do that"},
      {KsErrKind::CurrentUsageIsMoreThanNewTier, "CurrentUsageIsMoreThanNewTier",
       "You need to delete some files before downgrading your usage"},
      {KsErrKind::DiskPathInvalid, "DiskPathInvalid", "That disk path is invalid"},
      {KsErrKind::DiskPathTaken, "DiskPathTaken", "That disk path is not available"},
      {KsErrKind::ExistingRequestPending, "ExistingRequestPending",
       "Existing billing request in progress, please wait and try again"},
      {KsErrKind::FileNameContainsSlash, "FileNameContainsSlash",
       "A file name cannot contain slashes"},
      {KsErrKind::FileNameTooLong, "FileNameTooLong", "That file name is too long"},
      {KsErrKind::FileNameEmpty, "FileNameEmpty", "A file name cannot be empty"},
      {KsErrKind::FileNonexistent, "FileNonexistent", "That file does not exist"},
      {KsErrKind::FileNotDocument, "FileNotDocument", "That file is not a document"},
      {KsErrKind::FileParentNonexistent, "FileParentNonexistent",
       "Could not find that file parent"},
      {KsErrKind::ImportFailed, "ImportFailed", ""},
      {KsErrKind::InsufficientPermission, "InsufficientPermission",
       "You don't have the permission to do that"},
      {KsErrKind::InvalidPurchaseToken, "InvalidPurchaseToken", "That purchase token is invalid"},
      {KsErrKind::InvalidAuthDetails, "InvalidAuthDetails",
       "Our server failed to authenticate your request, please try again"},
      {KsErrKind::KeyPhraseInvalid, "KeyPhraseInvalid", "Your private key phrase is wrong"},
      {KsErrKind::NotPremium, "NotPremium", "You do not have a premium subscription"},
      {KsErrKind::UsageIsOverDataCap, "UsageIsOverDataCap", "You're out of space"},
      {KsErrKind::UsageIsOverFreeTierDataCap, "UsageIsOverFreeTierDataCap",
       "You're out of space, you can purchase additional space"},
      {KsErrKind::PathContainsEmptyFileName, "PathContainsEmptyFileName",
       "That path contains an empty file name"},
      {KsErrKind::RootModificationInvalid, "RootModificationInvalid",
       "You cannot modify your root"},
      {KsErrKind::RootNonexistent, "RootNonexistent", "Could not find your root file"},
      {KsErrKind::ServerDisabled, "ServerDisabled",
       "The server is not accepting this action at the moment, please try again later"},
      {KsErrKind::ServerUnreachable, "ServerUnreachable", "Could not reach server"},
      {KsErrKind::ShareAlreadyExists, "ShareAlreadyExists", "That share already exists"},
      {KsErrKind::ShareNonexistent, "ShareNonexistent", "That share does not exist"},
      {KsErrKind::TryAgain, "TryAgain", "Please try again"},
      {KsErrKind::UsernameInvalid, "UsernameInvalid", "That username is invalid"},
      {KsErrKind::UsernameNotFound, "UsernameNotFound", "That username is not found"},
      {KsErrKind::UsernamePublicKeyMismatch, "UsernamePublicKeyMismatch",
       "That username doesn't match that public key"},
      {KsErrKind::UsernameTaken, "UsernameTaken", "That username is not available"},
      {KsErrKind::ReReadRequired, "ReReadRequired",
       "This document changed since you last read it, please re-read it!"},
      {KsErrKind::AttachmentsFolderFixed, "AttachmentsFolderFixed",
       "An attachments folder moves only with its document and keeps its name"},
      {KsErrKind::FileNameInvalid, "FileNameInvalid", "A file name cannot be \".\" or \"..\""},
      {KsErrKind::Diff, "Diff", ""},
      {KsErrKind::Validation, "Validation", ""},
      {KsErrKind::Sign, "Sign", ""},
      {KsErrKind::Crypto, "Crypto", ""},
      {KsErrKind::Unexpected, "Unexpected", ""},
  };
  // Fails when a kind is added to the count without a row here; as an ASSERT it also stops the
  // test before a table of the wrong length is walked.
  ASSERT_EQ(std::size(rows), kKsErrKindCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.tag), i) << r.name;
    EXPECT_EQ(ks_err_tag_name(r.tag), r.name);
    // Kinds with a payload are checked here for position and name only; their sentences are
    // covered by the templated cases below.
    if (r.text.empty()) continue;
    KsErrKind k(r.tag);
    EXPECT_EQ(k.user_text(), r.text);
    // Without a payload the diagnostic form is the bare name, with no parentheses.
    EXPECT_EQ(base::debug_string(k), r.name);
    // Wrapping the kind in a KsErr adds a backtrace, which must not leak into the user's sentence.
    EXPECT_EQ(ks_err_from_kind(k).user_text(), r.text);
  }
}

// Sentences built from a payload, including paths from which no file name can be taken.
TEST(KsErrKind, TemplatedSentences) {
  struct Case {
    KsErrKind kind;
    std::string_view text;
  };
  // A root and a path ending in ".." have no name, so their sentences keep an empty place where it
  // would stand. With a single failed path the total does not appear, whatever it is. The byte
  // 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd. The text of Unexpected
  // goes to the user raw, quotes and line break included.
  const Case cases[] = {
      {KsErrKind::import_failed({"/home/me/notes/notes.md"}, 7), "notes.md couldn't be imported"},
      {KsErrKind::import_failed({"/x/a.md", "/x/b.md", "/x/c.md"}, 10),
       "3 of 10 files couldn't be imported, including a.md"},
      {KsErrKind::import_failed({"/", "/x/b.md"}, 5),
       "2 of 5 files couldn't be imported, including "},
      {KsErrKind::import_failed({}, 4), "0 of 4 files couldn't be imported, including "},
      {KsErrKind::import_failed({"/x/dir/"}, 1), "dir couldn't be imported"},
      {KsErrKind::import_failed({"/x/.."}, 1), " couldn't be imported"},
      {KsErrKind::import_failed({"/x/bad\xff.md"}, 1), "bad\xef\xbf\xbd.md couldn't be imported"},
      {KsErrKind::diff(DiffError::DiffMalformed), "unexpected diff error: DiffMalformed"},
      {KsErrKind::diff(DiffError::OldVersionIncorrect),
       "unexpected diff error: OldVersionIncorrect"},
      {KsErrKind::sign(SignatureError::signature_invalid()),
       "unexpected signing error: SignatureInvalid"},
      {KsErrKind::sign(SignatureError::signature_expired(1700000000000)),
       "unexpected signing error: SignatureExpired(1700000000000)"},
      {KsErrKind::crypto(CryptoError::Decryption), "unexpected crypto error: Decryption(Error)"},
      {KsErrKind::crypto(CryptoError::HmacVerification),
       "unexpected crypto error: HmacVerification(MacError)"},
      {KsErrKind::unexpected(""), "Unexpected error: "},
      {KsErrKind::unexpected("disk \"full\"\n"), "Unexpected error: disk \"full\"\n"},
  };
  // The diagnostic form in the message tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.kind.user_text(), c.text) << base::debug_string(c.kind);
}

// Checks the name, form and sentence of each validation failure, and that KsErrKind passes them on
// unchanged apart from the outer Validation(...) in the form.
TEST(ValidationFailure, SentencesFormsAndOrder) {
  const Uuid a = id(1), b = id(2);
  const std::string as = a.to_string(), bs = b.to_string();
  struct Case {
    ValidationFailure f;
    std::string name;
    std::string form;
    std::string text;
  };
  // Failures without a sentence of their own fall back to this prefix followed by their diagnostic
  // form.
  const std::string unexpected = "unexpected validation failure: ";
  // The rows follow the tag's numeric order, as the loop requires. The cycle is given as {b, a}
  // and expected as {a, b}, which shows that the ids print sorted and not in the order of
  // insertion.
  const Case cases[] = {
      {ValidationFailure::orphan(a), "Orphan", "Orphan(" + as + ")",
       unexpected + "Orphan(" + as + ")"},
      {ValidationFailure::cycle({b, a}), "Cycle", "Cycle({" + as + ", " + bs + "})",
       "Cannot move a folder into itself"},
      {ValidationFailure::path_conflict({a}), "PathConflict", "PathConflict({" + as + "})",
       "A file already exists at that path."},
      {ValidationFailure::file_name_too_long(a), "FileNameTooLong", "FileNameTooLong(" + as + ")",
       "this filename is too long!"},
      {ValidationFailure::non_folder_with_children(a), "NonFolderWithChildren",
       "NonFolderWithChildren(" + as + ")", "A document or a link was treated as a folder."},
      {ValidationFailure::owned_link(a), "OwnedLink", "OwnedLink(" + as + ")",
       "you cannot have a link to a file you own"},
      {ValidationFailure::broken_link(a), "BrokenLink", "BrokenLink(" + as + ")",
       "that link target does not exist!"},
      {ValidationFailure::duplicate_link(a), "DuplicateLink",
       "DuplicateLink { target: " + as + " }", "you already have a link to that file"},
      {ValidationFailure::shared_link(a, b), "SharedLink",
       "SharedLink { link: " + as + ", shared_ancestor: " + bs + " }",
       "you cannot place a link inside a shared folder!"},
      {ValidationFailure::file_with_different_owner_parent(a), "FileWithDifferentOwnerParent",
       "FileWithDifferentOwnerParent(" + as + ")",
       unexpected + "FileWithDifferentOwnerParent(" + as + ")"},
      {ValidationFailure::non_decryptable_file_name(a), "NonDecryptableFileName",
       "NonDecryptableFileName(" + as + ")", unexpected + "NonDecryptableFileName(" + as + ")"},
      {ValidationFailure::deleted_file_updated(a), "DeletedFileUpdated",
       "DeletedFileUpdated(" + as + ")", "this file has been deleted " + as},
      {ValidationFailure::self_share(a), "SelfShare", "SelfShare(" + as + ")",
       "you cannot share a file with its owner or yourself"},
      {ValidationFailure::invalid_attachments_folder(a), "InvalidAttachmentsFolder",
       "InvalidAttachmentsFolder(" + as + ")", unexpected + "InvalidAttachmentsFolder(" + as + ")"},
      {ValidationFailure::duplicate_attachments_folder(a), "DuplicateAttachmentsFolder",
       "DuplicateAttachmentsFolder { document: " + as + " }",
       unexpected + "DuplicateAttachmentsFolder { document: " + as + " }"},
      {ValidationFailure::misplaced_attachments_folder(a), "MisplacedAttachmentsFolder",
       "MisplacedAttachmentsFolder(" + as + ")",
       unexpected + "MisplacedAttachmentsFolder(" + as + ")"},
  };
  // A new validation failure must get a row here before the test passes again.
  ASSERT_EQ(std::size(cases), kValidationFailureCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.f.tag()), i) << c.name;
    EXPECT_EQ(validation_failure_name(c.f.tag()), c.name);
    EXPECT_EQ(base::debug_string(c.f), c.form);
    EXPECT_EQ(c.f.user_text(), c.text);
    // The same failure as the payload of a core error: the sentence stays as it is, while the form
    // gains one level.
    KsErrKind k = KsErrKind::validation(c.f);
    EXPECT_EQ(k.user_text(), c.text);
    EXPECT_EQ(base::debug_string(k), "Validation(" + c.form + ")");
  }
  // An empty set keeps its braces.
  EXPECT_EQ(base::debug_string(ValidationFailure::cycle({})), "Cycle({})");
}

// Forms meant for logs: nested payloads appear in parentheses, and texts and paths are quoted with
// their special characters escaped.
TEST(KsErrKind, DiagnosticForms) {
  const std::string as = id(1).to_string();
  struct Case {
    KsErrKind kind;
    std::string form;
  };
  // The doubled escapes are C++ source: the path c "d" prints as "c \"d\"", and the line break in
  // the Unexpected text prints as a backslash and an n, which keeps the form on one line. An empty
  // text still prints its quotes.
  const Case cases[] = {
      {KsErrKind::FileNonexistent, "FileNonexistent"},
      {KsErrKind::import_failed({}, 0), "ImportFailed { paths: [], total: 0 }"},
      {KsErrKind::import_failed({"/a/b.md", "c \"d\""}, 12),
       "ImportFailed { paths: [\"/a/b.md\", \"c \\\"d\\\"\"], total: 12 }"},
      {KsErrKind::diff(DiffError::SizeModificationInvalid), "Diff(SizeModificationInvalid)"},
      {KsErrKind::sign(SignatureError::signature_invalid()), "Sign(SignatureInvalid)"},
      {KsErrKind::sign(SignatureError::signature_parse_error(Secp256k1Error::InvalidInputLength)),
       "Sign(SignatureParseError(InvalidInputLength))"},
      {KsErrKind::sign(SignatureError::wrong_public_key()), "Sign(WrongPublicKey)"},
      {KsErrKind::sign(SignatureError::signature_in_the_future(42)),
       "Sign(SignatureInTheFuture(42))"},
      {KsErrKind::sign(SignatureError::signature_expired(7)), "Sign(SignatureExpired(7))"},
      {KsErrKind::crypto(CryptoError::Decryption), "Crypto(Decryption(Error))"},
      {KsErrKind::crypto(CryptoError::HmacVerification), "Crypto(HmacVerification(MacError))"},
      {KsErrKind::validation(ValidationFailure::cycle({id(1)})), "Validation(Cycle({" + as + "}))"},
      {KsErrKind::unexpected("say \"hi\"\\\n\t"), "Unexpected(\"say \\\"hi\\\"\\\\\\n\\t\")"},
      {KsErrKind::unexpected(""), "Unexpected(\"\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_string(c.kind), c.form);

  // Every curve library reason prints by its name.
  const std::string_view names[] = {"InvalidSignature",  "InvalidPublicKey", "InvalidSecretKey",
                                    "InvalidRecoveryId", "InvalidMessage",   "InvalidInputLength",
                                    "TweakOutOfRange",   "InvalidAffine"};
  // Casting the index back to the enum checks the order of the name table against the enumerators'
  // values.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(base::debug_string(static_cast<Secp256k1Error>(i)), names[i]);
  }
  const std::string_view diffs[] = {"OldVersionIncorrect",     "OldFileNotFound",
                                    "OldVersionRequired",      "DiffMalformed",
                                    "HmacModificationInvalid", "SizeModificationInvalid"};
  // The same check of order for DiffError.
  for (std::size_t i = 0; i < std::size(diffs); ++i) {
    EXPECT_EQ(base::debug_string(static_cast<DiffError>(i)), diffs[i]);
  }
}

// In the pretty form each nested value stands on its own line, four spaces deeper than its parent
// and followed by a comma.
TEST(KsErrKind, PrettyFormFollowsTheGeneralRule) {
  EXPECT_EQ(base::debug_pretty(KsErrKind::import_failed({"a"}, 1)),
            "ImportFailed {\n    paths: [\n        \"a\",\n    ],\n    total: 1,\n}");
  // The fixed word Error is printed as a nested value of its own, so it gets its own line and
  // comma too.
  EXPECT_EQ(base::debug_pretty(KsErrKind::crypto(CryptoError::Decryption)),
            "Crypto(\n    Decryption(\n        Error,\n    ),\n)");
}

TEST(KsErrKind, ComparesByTagAndPayload) {
  // A comparison with a bare tag looks at the tag alone; two kinds are equal only if their
  // payloads match as well, as the next lines show.
  EXPECT_TRUE(KsErrKind(KsErrKind::FileNonexistent) == KsErrKind::FileNonexistent);
  EXPECT_FALSE(KsErrKind(KsErrKind::FileNonexistent) == KsErrKind::FileNotDocument);
  EXPECT_EQ(KsErrKind::unexpected("a"), KsErrKind::unexpected("a"));
  EXPECT_NE(KsErrKind::unexpected("a"), KsErrKind::unexpected("b"));
  const KsErrKind d = KsErrKind::diff(DiffError::DiffMalformed);
  ASSERT_NE(d.diff_error(), nullptr);
  EXPECT_EQ(*d.diff_error(), DiffError::DiffMalformed);
  // An accessor for another kind's payload gives nullptr instead of throwing.
  EXPECT_EQ(KsErrKind(KsErrKind::TryAgain).unexpected_text(), nullptr);
  EXPECT_EQ(*KsErrKind::unexpected("x").unexpected_text(), "x");
}

// Gives the backtrace tests a frame with a known name. Inlined into the test, the function would
// no longer appear as a frame of its own.
[[gnu::noinline]] KsErr fail_in_named_frame() {
  auto r = Result<int>(fail(KsErrKind::FileNonexistent));
  // An empty asm statement counts as a side effect, so the compiler may not merge or drop calls to
  // this function.
  asm volatile("");
  return std::move(r).error();
}

TEST(KsErr, UserTextIsTheSentenceAloneAndTheFormCarriesTheBacktrace) {
  KsErr e = fail_in_named_frame();
  EXPECT_EQ(e.kind(), KsErrKind::FileNonexistent);
  EXPECT_EQ(e.user_text(), "That file does not exist");
  ASSERT_NE(e.backtrace(), nullptr);
  ASSERT_FALSE(e.backtrace()->empty());

  // The form is the kind, a line break and the stack, with the white space at the end removed.
  const std::string form = base::debug_string(e);
  ASSERT_TRUE(form.starts_with("FileNonexistent\n")) << form;
  EXPECT_NE(form.find("fail_in_named_frame"), std::string::npos) << form;
  EXPECT_FALSE(form.ends_with("\n")) << form;
  EXPECT_FALSE(form.ends_with(" ")) << form;
  // The first frame is the function that failed, not the error machinery.
  const std::string first = form.substr(16, form.find('\n', 16) - 16);
  // The 16 skipped characters are "FileNonexistent" (15) and its line break, so first holds the
  // line after the kind, where the stack begins. Finding the failing function there proves that
  // fail left its own frame out.
  EXPECT_NE(first.find("fail_in_named_frame"), std::string::npos) << form;
}

// With backtraces left out of forms (logging below trace), the form is the kind's alone and the
// error keeps its stack; switched back on, the same error prints it.
TEST(KsErr, FormsLeaveTheBacktraceOutWhileSwitchedOff) {
  // Created while the switch is on; the switch affects printing, not capturing, so the same error
  // can be printed both ways.
  KsErr e = fail_in_named_frame();
  set_error_forms_show_backtraces(false);
  const std::string plain = base::debug_string(e);
  // unexpected_error renders the inner error at once, so the wrapping has to happen while the
  // switch is off as well.
  const std::string unexpected = base::debug_string(unexpected_error(Result<int>(fail(KsErrKind::FileNonexistent))).error());
  // Switched back on before the checks, because a failing ASSERT returns early and would leave
  // backtraces off for the tests that follow.
  set_error_forms_show_backtraces(true);
  EXPECT_EQ(plain, "FileNonexistent");
  // The outer error's own stack would begin after a line break, so none may be found.
  EXPECT_EQ(unexpected.find('\n'), std::string::npos) << unexpected;
  ASSERT_NE(e.backtrace(), nullptr);
  EXPECT_FALSE(e.backtrace()->empty());
  EXPECT_NE(base::debug_string(e).find("fail_in_named_frame"), std::string::npos);
}

// Broken data or a broken program counts as a fault; an answer to the request, such as a missing
// file or an unreachable server, does not.
TEST(KsErr, FaultsAreTheProgramsAndTheDatasNotTheRequests) {
  EXPECT_TRUE(is_fault(KsErrKind::unexpected("broken")));
  EXPECT_TRUE(is_fault(KsErrKind(KsErrKind::crypto(CryptoError::Decryption))));
  for (auto tag : {KsErrTag::FileNonexistent, KsErrTag::AccountNonexistent,
                   KsErrTag::FileNameTooLong, KsErrTag::InsufficientPermission,
                   KsErrTag::ServerUnreachable}) {
    EXPECT_FALSE(is_fault(KsErrKind(tag))) << ks_err_tag_name(tag);
  }
}

// Covers both ways of having no stack, a missing one and an empty one: neither may leave a line
// break after the kind.
TEST(KsErr, WithoutBacktraceFormIsTheKindAlone) {
  KsErr plain(KsErrKind::FileNonexistent, std::nullopt);
  EXPECT_EQ(base::debug_string(plain), "FileNonexistent");
  KsErr empty(KsErrKind::unexpected("x"), base::Backtrace());
  EXPECT_EQ(base::debug_string(empty), "Unexpected(\"x\")");
}

// A sink that takes a given number of writes and refuses the rest, to show how printing behaves
// when its output fails midway.
class FailAfter final : public base::Sink {
 public:
  explicit FailAfter(int n) : left_(n) {}
  bool write(std::string_view s) override {
    // With n = 1 the first write sees 1 and is kept, the second sees 0 and is refused.
    if (left_-- <= 0) return false;
    out += s;
    return true;
  }
  // Holds what was accepted before the refusal.
  std::string out;

 private:
  int left_;
};

// One write is enough for the kind's name, so the refused write is the line break before the
// stack. The form must then report failure and send nothing further.
TEST(KsErr, SinkFailureStopsTheForm) {
  KsErr e = ks_err_from_kind(KsErrKind::FileNonexistent);
  FailAfter sink(1);
  base::Formatter f(sink);
  EXPECT_FALSE(e.debug_fmt(f));
  EXPECT_EQ(sink.out, "FileNonexistent");
}

// The errno and error_code overloads must agree on the kind, and both must capture a stack.
TEST(IoConversion, KindsByErrno) {
  struct Case {
    int err;
    KsErrTag tag;
  };
  // EACCES and EPERM both count as permission denied and so give DiskPathInvalid. Codes with no
  // kind of their own in the core, such as EPIPE, end as Unexpected.
  const Case cases[] = {
      {ENOENT, KsErrKind::DiskPathInvalid}, {EACCES, KsErrKind::DiskPathInvalid},
      {EPERM, KsErrKind::DiskPathInvalid},  {EINVAL, KsErrKind::DiskPathInvalid},
      {EEXIST, KsErrKind::DiskPathTaken},   {ENOSPC, KsErrKind::Unexpected},
      {EPIPE, KsErrKind::Unexpected},       {EIO, KsErrKind::Unexpected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks_err_from_errno(c.err).kind().tag(), c.tag) << c.err;
    EXPECT_EQ(ks_err_from_io_error(std::error_code(c.err, std::system_category())).kind().tag(),
              c.tag);
    EXPECT_NE(ks_err_from_errno(c.err).backtrace(), nullptr);
  }
  // The numbers and messages are those of Linux: ENOSPC is 28, EPIPE 32 and EIO 5.
  EXPECT_EQ(
      ks_err_from_errno(ENOSPC).user_text(),
      "Unexpected error: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
  EXPECT_EQ(ks_err_from_errno(EPIPE).user_text(),
            "Unexpected error: Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_EQ(
      ks_err_from_errno(EIO).user_text(),
      "Unexpected error: Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }");
  // A custom error has no errno, so its kind alone decides; the text "gone" is dropped because
  // DiskPathInvalid has no payload.
  EXPECT_EQ(ks_err_from_io_error(os::IoError::custom(os::IoErrorKind::NotFound, "gone")).kind(),
            KsErrKind::DiskPathInvalid);
  // The quotes are escaped by the I/O error's own form; user_text then adds its prefix and nothing
  // more.
  EXPECT_EQ(ks_err_from_io_error(os::IoError::custom(os::IoErrorKind::InvalidData, "bad \"x\""))
                .user_text(),
            "Unexpected error: Custom { kind: InvalidData, error: \"bad \\\"x\\\"\" }");
}

// Uses errors from real calls, to check that the codes the system sets lead to the expected kinds.
TEST(IoConversion, RealFileSystemFailures) {
  // The result of mkdir is not checked, since the directory may be left from an earlier run; the
  // open with O_CREAT below fails if it cannot be used.
  const std::string dir = ::testing::TempDir() + "/ks_io_conversion";
  ::mkdir(dir.c_str(), 0700);
  // The parent directory does not exist, which gives ENOENT.
  ASSERT_EQ(::open((dir + "/missing/file").c_str(), O_RDONLY), -1);
  EXPECT_EQ(ks_err_from_errno(errno).user_text(), "That disk path is invalid");

  // Without O_EXCL this succeeds whether or not the file is already there, so a repeated run works
  // too.
  int fd = ::open((dir + "/taken").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // O_EXCL turns the existing file into an EEXIST failure.
  ASSERT_EQ(::open((dir + "/taken").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
  EXPECT_EQ(ks_err_from_errno(errno).kind(), KsErrKind::DiskPathTaken);

  std::error_code ec;
  // The overload with an error_code does not throw; it returns the largest value and sets ec.
  EXPECT_EQ(std::filesystem::file_size(dir + "/nothing-here", ec), static_cast<std::uintmax_t>(-1));
  ASSERT_TRUE(ec);
  EXPECT_EQ(ks_err_from_io_error(ec).kind(), KsErrKind::DiskPathInvalid);
}

TEST(UnexpectedError, WrapsWithTheCallSite) {
  Result<std::string> failed = fail(KsErrKind::FileNonexistent);
  // Must stay directly above the call: the default source_location argument records the line of
  // the call, and this constant predicts it.
  const int line = __LINE__ + 1;
  Result<std::string> r = unexpected_error(std::move(failed));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), KsErrKind::Unexpected);
  const std::string& text = *r.error().kind().unexpected_text();
  // The line break at the end is part of the check: the wrapped error's form goes on with its own
  // stack, which the size comparison below confirms.
  const std::string head = "unexpected error at " + std::string(__FILE__) + ":" +
                           std::to_string(line) + " FileNonexistent\n";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_GT(text.size(), head.size());
  EXPECT_TRUE(r.error().user_text().starts_with("Unexpected error: unexpected error at ")) << text;
  // The wrapper has a stack of its own, besides the inner one that is now part of its text.
  EXPECT_NE(r.error().backtrace(), nullptr);
}

// Errors from outside the core need only a diagnostic form to be wrapped, and successes come
// through with their value.
TEST(UnexpectedError, ForeignErrorsAndSuccess) {
  std::expected<int, os::IoError> io = std::unexpected(os::IoError::from_errno(ENOENT));
  const int line = __LINE__ + 1;
  auto r = unexpected_error(std::move(io));
  // An os::IoError brings no stack, so here the whole text can be compared and not just its start.
  EXPECT_EQ(*r.error().kind().unexpected_text(),
            "unexpected error at " + std::string(__FILE__) + ":" + std::to_string(line) +
                " Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  EXPECT_EQ(unexpected_error(std::expected<int, os::IoError>(5)), Result<int>(5).value());
  // Result<void> takes a branch of its own in the template, as there is no value to move.
  Result<void> ok = unexpected_error(std::expected<void, os::IoError>());
  EXPECT_TRUE(ok);
}

// Every database failure becomes Unexpected, so its form is the one place where the details
// survive.
TEST(DbConversion, UnexpectedWithTheDbErrorsForm) {
  using namespace tallydb;
  struct Case {
    DbError err;
    std::string form;
  };
  // The context "append log" given to io_errno does not show up in the form, which holds the
  // system error alone.
  const Case cases[] = {
      {DbError(db_error::Poisoned{}), "Poisoned"},
      {DbError(db_error::IndexOutOfBounds{5, 3}), "IndexOutOfBounds { index: 5, len: 3 }"},
      {DbError(db_error::UnknownTable{11}), "UnknownTable { table_id: 11 }"},
      {DbError(db_error::OutOfOrderSequence{8, 6}), "OutOfOrderSequence { current: 8, found: 6 }"},
      {DbError(db_error::IncompleteLog{4}), "IncompleteLog { remaining_bytes: 4 }"},
      {DbError(db_error::TrailingBytes{2}), "TrailingBytes { remaining_bytes: 2 }"},
      {DbError::io_errno(ENOSPC, "append log"),
       "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })"},
  };
  for (const auto& c : cases) {
    KsErr e = ks_err_from_db_error(c.err);
    // Compares tag and payload together, so the form must match exactly.
    EXPECT_EQ(e.kind(), KsErrKind::unexpected(c.form));
    EXPECT_EQ(e.user_text(), "Unexpected error: " + c.form);
    EXPECT_NE(e.backtrace(), nullptr);
  }

  // The same failure type wrapped with a call site instead of converted: the text gains the file
  // and line before the form.
  std::expected<void, DbError> failed = std::unexpected(DbError(db_error::ReadOnly{}));
  const int line = __LINE__ + 1;
  Result<void> r = unexpected_error(std::move(failed));
  EXPECT_EQ(*r.error().kind().unexpected_text(), "unexpected error at " + std::string(__FILE__) +
                                                     ":" + std::to_string(line) + " ReadOnly");
}

// Puts a logger that writes to a string under the name log_and_ignore reports to, so that tests
// can read what was logged.
class ErrorsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // register_logger throws if the name is taken, and an earlier ignored error may already have
    // created this logger.
    spdlog::drop(std::string(kErrorsLogTarget));
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Logger name, level and message, split by bars so that one comparison covers all three.
    sink_->set_pattern("%n|%l|%v");
    logger_ = std::make_shared<spdlog::logger>(std::string(kErrorsLogTarget), sink_);
    spdlog::register_logger(logger_);
  }
  // The registry shares ownership of the logger, whose sink refers to out_; it has to let go
  // before the fixture and its stream are destroyed.
  void TearDown() override { spdlog::drop(std::string(kErrorsLogTarget)); }

  // Declared before the sink that writes to it, so it is destroyed after it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(ErrorsLog, LogAndIgnoreLogsTheFormAtError) {
  // Lets every level through, so the level in the output is the one the report was made with.
  logger_->set_level(spdlog::level::trace);
  const int line = __LINE__ + 1;
  std::optional<int> v = log_and_ignore(Result<int>(fail(KsErrKind::FileNonexistent)));
  EXPECT_FALSE(v);
  const std::string logged = out_.str();
  const std::string head = "vo_ra::model::errors|error|error ignored at " + std::string(__FILE__) +
                           ":" + std::to_string(line) + " FileNonexistent\n";
  EXPECT_TRUE(logged.starts_with(head)) << logged;

  // Success hands the value on as an optional; for Result<void> a plain true takes its place.
  EXPECT_EQ(log_and_ignore(Result<int>(3)), std::optional<int>(3));
  EXPECT_TRUE(log_and_ignore(Result<void>()));
}

// Switching the log off must not change the result: the caller still learns that the work failed.
TEST_F(ErrorsLog, LogAndIgnoreIsSilentWhenErrorIsOff) {
  logger_->set_level(spdlog::level::off);
  EXPECT_FALSE(log_and_ignore(Result<void>(fail(KsErrKind::TryAgain))));
  EXPECT_EQ(out_.str(), "");
}

// Static storage, because the hook consists of plain function pointers and its lambdas can capture
// nothing.
struct Captured {
  static inline bool enabled = true;
  static inline std::vector<std::pair<std::string, std::string>> events;
};

TEST(ErrorLogHook, RoutesIgnoredErrorsToTheInstalledLayer) {
  // The list is static and would keep events from an earlier run of this test in the same process.
  Captured::events.clear();
  set_error_log_hook({[](std::string_view) { return Captured::enabled; },
                      [](std::string_view target, std::string_view message) {
                        // Copies both views into strings, so the record does not depend on the
                        // caller's buffers after the hook returns.
                        Captured::events.emplace_back(target, message);
                      }});
  const int line = __LINE__ + 1;
  EXPECT_FALSE(log_and_ignore(Result<void>(fail(KsErrKind::unexpected("x")))));
  // From here on the hook reports ERROR as disabled, so the next failure must not reach
  // emit_error.
  Captured::enabled = false;
  EXPECT_FALSE(log_and_ignore(Result<void>(fail(KsErrKind::TryAgain))));
  // Reset before the checks, so that a failing ASSERT cannot leave the test's hook installed.
  set_error_log_hook({});

  // One event out of two failures: the one ignored while the level was enabled.
  ASSERT_EQ(Captured::events.size(), 1u);
  EXPECT_EQ(Captured::events[0].first, "vo_ra::model::errors");
  const std::string head = "error ignored at " + std::string(__FILE__) + ":" +
                           std::to_string(line) + " Unexpected(\"x\")\n";
  EXPECT_TRUE(Captured::events[0].second.starts_with(head)) << Captured::events[0].second;
}

}  // namespace
}  // namespace ks
