#pragma once
// The core's one error type.
//
// Failing:
//   ks::Result<Meta> find(...) {
//     if (!found) return ks::fail(ks::KsErrKind::FileNonexistent);
//     if (bad) return ks::fail(ks::KsErrKind::unexpected("why it broke"));
//     ...
//   }
// Deciding:
//   if (!r && r.error().kind() == ks::KsErrKind::AccountNonexistent) ...
//   switch (r.error().kind().tag()) { case ks::KsErrKind::FileNonexistent: ... }
// Payloads: kind.import_failure(), kind.diff_error(), kind.validation_failure(),
//   kind.signature_error(), kind.crypto_error(), kind.unexpected_text() (nullptr unless that kind).
// Texts: err.user_text() is what the user reads; base::debug_string(err) is the diagnostic form
//   (kind form, then the backtrace on the following lines).
// Wrapping a foreign error with its place of origin, or dropping one after logging it:
//   auto v = ks::unexpected_error(db.write(...));   // Result<T>, error "unexpected error at f:l
//   ..." ks::log_and_ignore(refresh_usage());            // optional<T> (bool for Result<void>)
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/backtrace.h"
#include "base/debug.h"
#include "ks/model/validation_failure.h"

namespace ks {

// A document or metadata change that the server or the merge cannot apply. Order is encoded.
enum class DiffError : std::uint8_t {
  OldVersionIncorrect,
  OldFileNotFound,
  OldVersionRequired,
  DiffMalformed,
  HmacModificationInvalid,
  SizeModificationInvalid,
};
std::string_view diff_error_name(DiffError e);
bool debug_fmt(base::Formatter& f, DiffError e);

// The curve library's reasons, by the names it gives them.
enum class Secp256k1Error : std::uint8_t {
  InvalidSignature,
  InvalidPublicKey,
  InvalidSecretKey,
  InvalidRecoveryId,
  InvalidMessage,
  InvalidInputLength,
  TweakOutOfRange,
  InvalidAffine,
};
std::string_view secp256k1_error_name(Secp256k1Error e);
bool debug_fmt(base::Formatter& f, Secp256k1Error e);

enum class SignatureErrorTag : std::uint8_t {
  SignatureInvalid,
  SignatureParseError,
  WrongPublicKey,
  SignatureInTheFuture,
  SignatureExpired,
};

class SignatureError {
 public:
  using Tag = SignatureErrorTag;
  // The tags by name (`using enum` would do, but g++ 12 fails on it inside templates).
  static constexpr SignatureErrorTag SignatureInvalid = SignatureErrorTag::SignatureInvalid;
  static constexpr SignatureErrorTag SignatureParseError = SignatureErrorTag::SignatureParseError;
  static constexpr SignatureErrorTag WrongPublicKey = SignatureErrorTag::WrongPublicKey;
  static constexpr SignatureErrorTag SignatureInTheFuture = SignatureErrorTag::SignatureInTheFuture;
  static constexpr SignatureErrorTag SignatureExpired = SignatureErrorTag::SignatureExpired;

  static SignatureError signature_invalid() { return {SignatureInvalid, {}, 0}; }
  static SignatureError signature_parse_error(Secp256k1Error e) {
    return {SignatureParseError, e, 0};
  }
  static SignatureError wrong_public_key() { return {WrongPublicKey, {}, 0}; }
  static SignatureError signature_in_the_future(std::uint64_t v) {
    return {SignatureInTheFuture, {}, v};
  }
  static SignatureError signature_expired(std::uint64_t v) { return {SignatureExpired, {}, v}; }

  Tag tag() const { return tag_; }
  // SignatureParseError's payload (InvalidSignature otherwise).
  Secp256k1Error parse_error() const { return parse_error_; }
  // SignatureInTheFuture's and SignatureExpired's value (0 otherwise).
  std::uint64_t value() const { return value_; }

  bool debug_fmt(base::Formatter& f) const;
  bool operator==(const SignatureError&) const = default;

 private:
  SignatureError(Tag t, Secp256k1Error p, std::uint64_t v) : tag_(t), parse_error_(p), value_(v) {}
  Tag tag_;
  Secp256k1Error parse_error_;
  std::uint64_t value_;
};

// Neither cipher failure carries detail: telling why a decryption failed helps only an attacker.
enum class CryptoError : std::uint8_t { Decryption, HmacVerification };
// Decryption(Error) / HmacVerification(MacError).
bool debug_fmt(base::Formatter& f, CryptoError e);

enum class KsErrTag : std::uint8_t {
  AccountExists,
  AccountNonexistent,
  AccountStringCorrupted,
  AlreadyCanceled,
  AlreadyPremium,
  AppStoreAccountAlreadyLinked,
  AlreadySyncing,
  CannotCancelSubscriptionForAppStore,
  ClientUpdateRequired,
  CurrentUsageIsMoreThanNewTier,
  DiskPathInvalid,
  DiskPathTaken,
  ExistingRequestPending,
  FileNameContainsSlash,
  FileNameTooLong,
  FileNameEmpty,
  FileNonexistent,
  FileNotDocument,
  FileParentNonexistent,
  ImportFailed,
  InsufficientPermission,
  InvalidPurchaseToken,
  InvalidAuthDetails,
  KeyPhraseInvalid,
  NotPremium,
  UsageIsOverDataCap,
  UsageIsOverFreeTierDataCap,
  PathContainsEmptyFileName,
  RootModificationInvalid,
  RootNonexistent,
  ServerDisabled,
  ServerUnreachable,
  ShareAlreadyExists,
  ShareNonexistent,
  TryAgain,
  UsernameInvalid,
  UsernameNotFound,
  UsernamePublicKeyMismatch,
  UsernameTaken,
  ReReadRequired,
  AttachmentsFolderFixed,
  FileNameInvalid,
  Diff,
  Validation,
  Sign,
  Crypto,
  Unexpected,
};
inline constexpr std::size_t kKsErrKindCount = 47;

// The kind's name as the diagnostic form spells it.
std::string_view ks_err_tag_name(KsErrTag tag);

// `paths` lists the files of an import that failed; `total` counts all files of that import.
struct ImportFailure {
  std::vector<std::filesystem::path> paths;
  std::uint64_t total = 0;
  bool operator==(const ImportFailure&) const = default;
};

class KsErrKind {
 public:
  using Tag = KsErrTag;
  // The tags by name (`using enum` would do, but g++ 12 fails on it inside templates).
  static constexpr KsErrTag AccountExists = KsErrTag::AccountExists;
  static constexpr KsErrTag AccountNonexistent = KsErrTag::AccountNonexistent;
  static constexpr KsErrTag AccountStringCorrupted = KsErrTag::AccountStringCorrupted;
  static constexpr KsErrTag AlreadyCanceled = KsErrTag::AlreadyCanceled;
  static constexpr KsErrTag AlreadyPremium = KsErrTag::AlreadyPremium;
  static constexpr KsErrTag AppStoreAccountAlreadyLinked = KsErrTag::AppStoreAccountAlreadyLinked;
  static constexpr KsErrTag AlreadySyncing = KsErrTag::AlreadySyncing;
  static constexpr KsErrTag CannotCancelSubscriptionForAppStore =
      KsErrTag::CannotCancelSubscriptionForAppStore;
  static constexpr KsErrTag ClientUpdateRequired = KsErrTag::ClientUpdateRequired;
  static constexpr KsErrTag CurrentUsageIsMoreThanNewTier = KsErrTag::CurrentUsageIsMoreThanNewTier;
  static constexpr KsErrTag DiskPathInvalid = KsErrTag::DiskPathInvalid;
  static constexpr KsErrTag DiskPathTaken = KsErrTag::DiskPathTaken;
  static constexpr KsErrTag ExistingRequestPending = KsErrTag::ExistingRequestPending;
  static constexpr KsErrTag FileNameContainsSlash = KsErrTag::FileNameContainsSlash;
  static constexpr KsErrTag FileNameTooLong = KsErrTag::FileNameTooLong;
  static constexpr KsErrTag FileNameEmpty = KsErrTag::FileNameEmpty;
  static constexpr KsErrTag FileNonexistent = KsErrTag::FileNonexistent;
  static constexpr KsErrTag FileNotDocument = KsErrTag::FileNotDocument;
  static constexpr KsErrTag FileParentNonexistent = KsErrTag::FileParentNonexistent;
  static constexpr KsErrTag ImportFailed = KsErrTag::ImportFailed;
  static constexpr KsErrTag InsufficientPermission = KsErrTag::InsufficientPermission;
  static constexpr KsErrTag InvalidPurchaseToken = KsErrTag::InvalidPurchaseToken;
  static constexpr KsErrTag InvalidAuthDetails = KsErrTag::InvalidAuthDetails;
  static constexpr KsErrTag KeyPhraseInvalid = KsErrTag::KeyPhraseInvalid;
  static constexpr KsErrTag NotPremium = KsErrTag::NotPremium;
  static constexpr KsErrTag UsageIsOverDataCap = KsErrTag::UsageIsOverDataCap;
  static constexpr KsErrTag UsageIsOverFreeTierDataCap = KsErrTag::UsageIsOverFreeTierDataCap;
  static constexpr KsErrTag PathContainsEmptyFileName = KsErrTag::PathContainsEmptyFileName;
  static constexpr KsErrTag RootModificationInvalid = KsErrTag::RootModificationInvalid;
  static constexpr KsErrTag RootNonexistent = KsErrTag::RootNonexistent;
  static constexpr KsErrTag ServerDisabled = KsErrTag::ServerDisabled;
  static constexpr KsErrTag ServerUnreachable = KsErrTag::ServerUnreachable;
  static constexpr KsErrTag ShareAlreadyExists = KsErrTag::ShareAlreadyExists;
  static constexpr KsErrTag ShareNonexistent = KsErrTag::ShareNonexistent;
  static constexpr KsErrTag TryAgain = KsErrTag::TryAgain;
  static constexpr KsErrTag UsernameInvalid = KsErrTag::UsernameInvalid;
  static constexpr KsErrTag UsernameNotFound = KsErrTag::UsernameNotFound;
  static constexpr KsErrTag UsernamePublicKeyMismatch = KsErrTag::UsernamePublicKeyMismatch;
  static constexpr KsErrTag UsernameTaken = KsErrTag::UsernameTaken;
  static constexpr KsErrTag ReReadRequired = KsErrTag::ReReadRequired;
  static constexpr KsErrTag AttachmentsFolderFixed = KsErrTag::AttachmentsFolderFixed;
  static constexpr KsErrTag FileNameInvalid = KsErrTag::FileNameInvalid;
  static constexpr KsErrTag Diff = KsErrTag::Diff;
  static constexpr KsErrTag Validation = KsErrTag::Validation;
  static constexpr KsErrTag Sign = KsErrTag::Sign;
  static constexpr KsErrTag Crypto = KsErrTag::Crypto;
  static constexpr KsErrTag Unexpected = KsErrTag::Unexpected;

  // Any kind by its tag; a kind with a payload gets an empty one (prefer the factories below).
  KsErrKind(Tag tag);  // NOLINT: implicit so that ks::fail(ks::KsErrKind::FileNonexistent) reads.

  static KsErrKind import_failed(std::vector<std::filesystem::path> paths, std::uint64_t total);
  static KsErrKind diff(DiffError e);
  static KsErrKind validation(ValidationFailure f);
  static KsErrKind sign(SignatureError e);
  static KsErrKind crypto(CryptoError e);
  static KsErrKind unexpected(std::string text);

  Tag tag() const { return tag_; }
  std::string_view name() const { return ks_err_tag_name(tag_); }

  // The payload of the matching kind, nullptr for any other kind.
  const ImportFailure* import_failure() const { return std::get_if<ImportFailure>(&payload_); }
  const DiffError* diff_error() const { return std::get_if<DiffError>(&payload_); }
  const ValidationFailure* validation_failure() const {
    return std::get_if<ValidationFailure>(&payload_);
  }
  const SignatureError* signature_error() const { return std::get_if<SignatureError>(&payload_); }
  const CryptoError* crypto_error() const { return std::get_if<CryptoError>(&payload_); }
  const std::string* unexpected_text() const { return std::get_if<std::string>(&payload_); }

  // The sentence the user sees.
  std::string user_text() const;

  bool debug_fmt(base::Formatter& f) const;

  bool operator==(const KsErrKind&) const = default;
  bool operator==(Tag t) const { return tag_ == t; }

 private:
  using Payload = std::variant<std::monostate, ImportFailure, DiffError, ValidationFailure,
                               SignatureError, CryptoError, std::string>;
  KsErrKind(Tag tag, Payload p) : tag_(tag), payload_(std::move(p)) {}

  Tag tag_;
  Payload payload_;
};

class KsErr {
 public:
  // Prefer ks_err_from_kind / ks::fail, which capture the backtrace.
  KsErr(KsErrKind kind, std::optional<base::Backtrace> backtrace)
      : kind_(std::move(kind)), backtrace_(std::move(backtrace)) {}

  const KsErrKind& kind() const { return kind_; }
  KsErrKind take_kind() && { return std::move(kind_); }
  const base::Backtrace* backtrace() const { return backtrace_ ? &*backtrace_ : nullptr; }

  // The kind's sentence and nothing else.
  std::string user_text() const { return kind_.user_text(); }

  // The kind's form, then "\n" and the backtrace with its trailing white space removed (the
  // backtrace only while error_forms_show_backtraces()).
  bool debug_fmt(base::Formatter& f) const;

 private:
  KsErrKind kind_;
  std::optional<base::Backtrace> backtrace_;
};

template <class T>
using Result = std::expected<T, KsErr>;

// The one way the core makes an error: the kind plus the caller's stack.
KsErr ks_err_from_kind(KsErrKind kind);

// True for the kinds that tell of a fault of the program or of its data: Unexpected, and a
// signature or decryption that failed. The others answer the request itself (the file does not
// exist, the name is taken, no permission, no account yet...): callers expect and handle them.
bool is_fault(const KsErrKind& kind);

// Whether the diagnostic form of a KsErr shows its backtrace. Rendering one reads the debug
// information of every loaded library, and errors are logged on ordinary paths, so logging turns
// this off unless its level is trace (init_logging). On until someone sets it; process-wide.
// Panic reports render their own backtrace whatever this says.
void set_error_forms_show_backtraces(bool on);
bool error_forms_show_backtraces();

// The same, ready to return from a function that yields Result<T>.
std::unexpected<KsErr> fail(KsErrKind kind);

// Operating-system and I/O failures: not-found, permission-denied and invalid-input become
// DiskPathInvalid, already-exists DiskPathTaken, anything else Unexpected with the error's form
//   Os { code: 28, kind: StorageFull, message: "No space left on device" }
KsErr ks_err_from_io_error(std::error_code ec);
KsErr ks_err_from_errno(int err);

namespace detail {
// "unexpected error at {}:{} {}" as a fresh Unexpected error.
KsErr located_unexpected(const std::source_location& loc, std::string diagnostic);
// Logs "error ignored at {}:{} {}" at ERROR under the target vo_ra::model::errors.
void log_ignored(const std::source_location& loc, const KsErr& err);
}  // namespace detail

inline constexpr std::string_view kErrorsLogTarget = "vo_ra::model::errors";

// Where log_and_ignore reports. The logging layer installs its own at start-up (both functions
// must be safe to call from any thread); until then, or after a reset to {}, reports go to the
// spdlog logger named kErrorsLogTarget, created from the default logger's sinks and level.
struct ErrorLogHook {
  bool (*error_enabled)(std::string_view target) = nullptr;
  void (*emit_error)(std::string_view target, std::string_view message) = nullptr;
};
void set_error_log_hook(ErrorLogHook hook);

// Wraps the error of `r` (a database, codec or core error: anything with a diagnostic form) into
// Unexpected naming the call site; a success passes through unchanged.
template <class T, class E>
Result<T> unexpected_error(std::expected<T, E> r,
                           std::source_location loc = std::source_location::current()) {
  if (!r) return std::unexpected(detail::located_unexpected(loc, base::debug_string(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Drops the error of `r` after logging it; for work whose failure must not stop the caller.
template <class T>
auto log_and_ignore(Result<T> r, std::source_location loc = std::source_location::current()) {
  if constexpr (std::is_void_v<T>) {
    if (r) return true;
    detail::log_ignored(loc, r.error());
    return false;
  } else {
    if (r) return std::optional<T>(std::move(*r));
    detail::log_ignored(loc, r.error());
    return std::optional<T>();
  }
}

}  // namespace ks
