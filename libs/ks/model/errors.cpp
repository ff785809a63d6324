/*
 * Turns error values into text and builds the errors that carry them. A tag indexes a table that
 * gives the kind's name and, for kinds without a payload, the user's sentence; the other kinds
 * build theirs from the payload, partly through the diagnostic forms of the nested errors. A
 * failing function passes a kind to fail or ks_err_from_kind, which adds the caller's stack.
 * Printing the resulting error writes the kind's form and then that stack, unless a process-wide
 * switch leaves it out.
 */
#include "ks/model/errors.h"

#include <array>
#include <atomic>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.h"

namespace ks {
namespace {

struct KindText {
  std::string_view name;
  std::string_view text;  // empty for the kinds whose text is built from their payload
};

// Indexed by the numeric value of KsErrTag, so the rows must stand in the enum's order: a row out
// of place gives two kinds each other's name and sentence. A missing row still compiles and leaves
// an empty name at the end, because the array's size is fixed by kKsErrKindCount.
constexpr std::array<KindText, kKsErrKindCount> kKinds = {{
    {"AccountExists", "An account already exists"},
    {"AccountNonexistent", "You need an account to do that"},
    {"AccountStringCorrupted", "That account key is invalid"},
    {"AlreadyCanceled", "Your subscription has already been cancelled"},
    {"AlreadyPremium", "Your account is already premium"},
    {"AppStoreAccountAlreadyLinked", "Your account is already linked to the App Store"},
    {"AlreadySyncing", "A sync is already in progress, cannot begin another sync at this time!"},
    {"CannotCancelSubscriptionForAppStore",
     "You cannot cancel an app store subscription from here"},
    {"ClientUpdateRequired", "You must update your Kestrelle to do that"},
    {"CurrentUsageIsMoreThanNewTier",
     "You need to delete some files before downgrading your usage"},
    {"DiskPathInvalid", "That disk path is invalid"},
    {"DiskPathTaken", "That disk path is not available"},
    {"ExistingRequestPending", "Existing billing request in progress, please wait and try again"},
    {"FileNameContainsSlash", "A file name cannot contain slashes"},
    {"FileNameTooLong", "That file name is too long"},
    {"FileNameEmpty", "A file name cannot be empty"},
    {"FileNonexistent", "That file does not exist"},
    {"FileNotDocument", "That file is not a document"},
    {"FileParentNonexistent", "Could not find that file parent"},
    {"ImportFailed", ""},
    {"InsufficientPermission", "You don't have the permission to do that"},
    {"InvalidPurchaseToken", "That purchase token is invalid"},
    {"InvalidAuthDetails", "Our server failed to authenticate your request, please try again"},
    {"KeyPhraseInvalid", "Your private key phrase is wrong"},
    {"NotPremium", "You do not have a premium subscription"},
    {"UsageIsOverDataCap", "You're out of space"},
    {"UsageIsOverFreeTierDataCap", "You're out of space, you can purchase additional space"},
    {"PathContainsEmptyFileName", "That path contains an empty file name"},
    {"RootModificationInvalid", "You cannot modify your root"},
    {"RootNonexistent", "Could not find your root file"},
    {"ServerDisabled",
     "The server is not accepting this action at the moment, please try again later"},
    {"ServerUnreachable", "Could not reach server"},
    {"ShareAlreadyExists", "That share already exists"},
    {"ShareNonexistent", "That share does not exist"},
    {"TryAgain", "Please try again"},
    {"UsernameInvalid", "That username is invalid"},
    {"UsernameNotFound", "That username is not found"},
    {"UsernamePublicKeyMismatch", "That username doesn't match that public key"},
    {"UsernameTaken", "That username is not available"},
    {"ReReadRequired", "This document changed since you last read it, please re-read it!"},
    {"AttachmentsFolderFixed",
     "An attachments folder moves only with its document and keeps its name"},
    {"FileNameInvalid", "A file name cannot be \".\" or \"..\""},
    {"Diff", ""},
    {"Validation", ""},
    {"Sign", ""},
    {"Crypto", ""},
    {"Unexpected", ""},
}};

// Indexed by the value of DiffError, so a new enumerator needs its name at the same position here
// and the array size raised.
constexpr std::array<std::string_view, 6> kDiffErrorNames = {
    "OldVersionIncorrect", "OldFileNotFound",         "OldVersionRequired",
    "DiffMalformed",       "HmacModificationInvalid", "SizeModificationInvalid",
};

constexpr std::array<std::string_view, 8> kSecp256k1ErrorNames = {
    "InvalidSignature", "InvalidPublicKey",   "InvalidSecretKey", "InvalidRecoveryId",
    "InvalidMessage",   "InvalidInputLength", "TweakOutOfRange",  "InvalidAffine",
};

// Indexed by SignatureErrorTag, in the enum's order.
constexpr std::array<std::string_view, 5> kSignatureErrorNames = {
    "SignatureInvalid",     "SignatureParseError", "WrongPublicKey",
    "SignatureInTheFuture", "SignatureExpired",
};

// A bare word in a diagnostic form (the fixed payload words of the cipher failures).
struct Word {
  std::string_view w;
  bool debug_fmt(base::Formatter& f) const { return f.debug_tuple(w).finish(); }
};

// The paths of ImportFailed print as quoted texts.
struct PathList {
  // Borrowed from the ImportFailure being printed, so a PathList must not outlive it.
  const std::vector<std::filesystem::path>* paths;
  bool debug_fmt(base::Formatter& f) const {
    auto l = f.debug_list();
    for (const auto& p : *paths) l.entry(p.native());
    return l.finish();
  }
};

// The last component of a path, as a file name: trailing separators and "." do not count, and
// a root or ".." has none.
std::string file_name_of(const std::filesystem::path& p) {
  // The loop overwrites this with each component that counts, so the last one wins: "/x/dir/"
  // yields "/", "x", "dir" and an empty part, which is skipped, and leaves "dir".
  std::string last;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    // A root part resets the result, so "/" alone ends with no name instead of "/".
    last = part.has_root_directory() || part.has_root_name() ? std::string() : s;
  }
  // Tested after the loop because ".." matters only as the last component: "a/../b" still gives
  // "b".
  if (last == "..") return {};
  // A path may hold bytes that are not UTF-8, while the sentence shown to the user must be valid
  // text.
  return base::utf8_lossy(last);
}

// With one path the total is left out: one failure out of 7 reads "notes.md couldn't be imported".
// Otherwise the first path stands for the rest, as in "3 of 10 files couldn't be imported,
// including a.md". An empty list gives an empty name and a count of 0.
std::string import_failed_text(const ImportFailure& f) {
  const std::string name = f.paths.empty() ? std::string() : file_name_of(f.paths.front());
  if (f.paths.size() == 1) return fmt::format("{} couldn't be imported", name);
  return fmt::format("{} of {} files couldn't be imported, including {}", f.paths.size(), f.total,
                     name);
}

// The text without the white space (in the Unicode sense) at its end.
std::string_view trim_end(std::string_view text) {
  auto len = static_cast<std::int32_t>(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // Steps back one code point at a time. For "ab \n", len goes from 4 to 3 to 2 and stops at "b".
  // U8_PREV moves i to the start of the code point before it, and len follows only once that code
  // point proves to be white space.
  while (len > 0) {
    std::int32_t i = len;
    UChar32 c = 0;
    U8_PREV(p, 0, i, c);
    // U8_PREV gives a negative value for ill-formed UTF-8; such bytes count as text and stay.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    len = i;
  }
  return text.substr(0, static_cast<std::size_t>(len));
}

}  // namespace

std::string_view diff_error_name(DiffError e) {
  return kDiffErrorNames[static_cast<std::size_t>(e)];
}

bool debug_fmt(base::Formatter& f, DiffError e) {
  return f.debug_tuple(diff_error_name(e)).finish();
}

std::string_view secp256k1_error_name(Secp256k1Error e) {
  return kSecp256k1ErrorNames[static_cast<std::size_t>(e)];
}

bool debug_fmt(base::Formatter& f, Secp256k1Error e) {
  return f.debug_tuple(secp256k1_error_name(e)).finish();
}

// Only the tags that carry data print a field, so the placeholder values the factories store for
// the others do not show up: SignatureExpired(7), but plain WrongPublicKey.
bool SignatureError::debug_fmt(base::Formatter& f) const {
  auto t = f.debug_tuple(kSignatureErrorNames[static_cast<std::size_t>(tag_)]);
  switch (tag_) {
    case SignatureParseError:
      t.field(parse_error_);
      break;
    case SignatureInTheFuture:
    case SignatureExpired:
      t.field(value_);
      break;
    default:
      break;
  }
  return t.finish();
}

bool debug_fmt(base::Formatter& f, CryptoError e) {
  if (e == CryptoError::Decryption)
    return f.debug_tuple("Decryption").field(Word{"Error"}).finish();
  return f.debug_tuple("HmacVerification").field(Word{"MacError"}).finish();
}

std::string_view ks_err_tag_name(KsErrTag tag) {
  return kKinds[static_cast<std::size_t>(tag)].name;
}

// Keeps the payload's type in step with the tag. user_text and debug_fmt dereference the accessor
// for the tag without a null check, so a kind with a payload must not be left with the empty
// alternative. A new kind with a payload needs a case here as well as in those two.
KsErrKind::KsErrKind(Tag tag) : tag_(tag) {
  switch (tag) {
    case ImportFailed:
      payload_ = ImportFailure{};
      break;
    case Diff:
      payload_ = DiffError::DiffMalformed;
      break;
    case Validation:
      payload_ = ValidationFailure::orphan({});
      break;
    case Sign:
      payload_ = SignatureError::signature_invalid();
      break;
    case Crypto:
      payload_ = CryptoError::Decryption;
      break;
    case Unexpected:
      payload_ = std::string();
      break;
    default:
      break;
  }
}

// This and the following factories go through the private two-argument constructor, which does not
// check that tag and payload belong together; the pairing is made here.
KsErrKind KsErrKind::import_failed(std::vector<std::filesystem::path> paths, std::uint64_t total) {
  return {ImportFailed, ImportFailure{std::move(paths), total}};
}
KsErrKind KsErrKind::diff(DiffError e) {
  return {Diff, e};
}
KsErrKind KsErrKind::validation(ValidationFailure f) {
  return {Validation, std::move(f)};
}
KsErrKind KsErrKind::sign(SignatureError e) {
  return {Sign, e};
}
KsErrKind KsErrKind::crypto(CryptoError e) {
  return {Crypto, e};
}
KsErrKind KsErrKind::unexpected(std::string text) {
  return {Unexpected, std::move(text)};
}

std::string KsErrKind::user_text() const {
  switch (tag_) {
    case ImportFailed:
      return import_failed_text(*import_failure());
    case Diff:
      return "unexpected diff error: " + base::debug_string(*diff_error());
    case Validation:
      // Passed on without a prefix, since the validation failure words its own sentence.
      return validation_failure()->user_text();
    case Sign:
      return "unexpected signing error: " + base::debug_string(*signature_error());
    case Crypto:
      return "unexpected crypto error: " + base::debug_string(*crypto_error());
    case Unexpected:
      return "Unexpected error: " + *unexpected_text();
    default:
      return std::string(kKinds[static_cast<std::size_t>(tag_)].text);
  }
}

// Unlike user_text, this writes the text of Unexpected as a quoted, escaped field, so line breaks
// in it do not split the form.
bool KsErrKind::debug_fmt(base::Formatter& f) const {
  switch (tag_) {
    case ImportFailed: {
      const auto& p = *import_failure();
      return f.debug_struct(name())
          .field("paths", PathList{&p.paths})
          .field("total", p.total)
          .finish();
    }
    case Diff:
      return f.debug_tuple(name()).field(*diff_error()).finish();
    case Validation:
      return f.debug_tuple(name()).field(*validation_failure()).finish();
    case Sign:
      return f.debug_tuple(name()).field(*signature_error()).finish();
    case Crypto:
      return f.debug_tuple(name()).field(*crypto_error()).finish();
    case Unexpected:
      return f.debug_tuple(name()).field(*unexpected_text()).finish();
    default:
      return f.debug_tuple(name()).finish();
  }
}

namespace {
// Relaxed order is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> g_error_forms_show_backtraces{true};
}  // namespace

void set_error_forms_show_backtraces(bool on) {
  g_error_forms_show_backtraces.store(on, std::memory_order_relaxed);
}

bool error_forms_show_backtraces() {
  return g_error_forms_show_backtraces.load(std::memory_order_relaxed);
}

// Returns false as soon as the sink refuses a write, so nothing more is sent to it.
bool KsErr::debug_fmt(base::Formatter& f) const {
  if (!kind_.debug_fmt(f)) return false;
  // The switch is tested before text() is called, which spares the cost of rendering while
  // backtraces are off.
  if (!backtrace_ || backtrace_->empty() || !error_forms_show_backtraces()) return true;
  // Rendered whole first, so that a failing sink never sees half a frame.
  const std::string_view text = trim_end(backtrace_->text());
  // A stack that renders to nothing but white space must not leave a dangling line break after the
  // kind.
  if (text.empty()) return true;
  return f.write("\n") && f.write(text);
}

// A new tag falls into the default and counts as an expected answer until it is listed here. Diff
// and Validation are not faults.
bool is_fault(const KsErrKind& kind) {
  switch (kind.tag()) {
    case KsErrTag::Unexpected:
    case KsErrTag::Sign:
    case KsErrTag::Crypto:
      return true;
    default:
      return false;
  }
}

KsErr ks_err_from_kind(KsErrKind kind) {
  // Leave this function's own frame out: the stack starts at the caller that failed.
  return KsErr(std::move(kind), base::Backtrace::capture(1));
}

// Captures the stack itself instead of calling ks_err_from_kind: the skip count of 1 covers a
// single frame, so going through that function would leave fail at the top of the stack.
std::unexpected<KsErr> fail(KsErrKind kind) {
  return std::unexpected<KsErr>(KsErr(std::move(kind), base::Backtrace::capture(1)));
}

}  // namespace ks
