// Account creation, import and export over a stand-in for the server.
#include "ks/service/account.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/encoding/fixed.h"
#include "ks/model/meta_builders.h"
#include "ks/service/account_pending.h"
#include "ks/service/account_text.h"
#include "ks/tree/tree.h"

namespace ks::service {
namespace {

namespace m = ks::model;
using test::TempDir;

// Answers like a server holding `users`; every call is counted and the last request kept.
class FakeApi final : public AccountApi {
 public:
  struct User {
    std::string username;
    m::PublicKey key;
  };
  std::vector<User> users;
  std::optional<api::RequestError<api::NewAccountError>> new_account_error;
  std::optional<api::RequestError<api::GetPublicKeyError>> public_key_error;
  std::optional<api::RequestError<api::UserNotFoundError>> username_error;
  std::uint64_t last_synced = 1234;
  // Registers what "/new-account-v2" asks for (refusing a name it holds), before any scripted
  // error: a set new_account_error then stands for a reply lost on its way back.
  bool registers = false;
  mutable std::vector<User> registered;

  mutable std::atomic<int> calls = 0;
  mutable std::optional<api::NewAccountRequestV2> last_new_account;
  mutable std::string last_api_url;
  mutable std::optional<m::PublicKey> last_signer;

  // Runs while "/new-account-v2" is being answered.
  std::function<void()> during_new_account;

  ApiResult<api::NewAccountResponse, api::NewAccountError> new_account(
      const core::Ks&, const m::Account& account,
      const api::NewAccountRequestV2& request) const override {
    note(account);
    last_new_account = request;
    if (during_new_account) during_new_account();
    if (registers) {
      for (const auto& u : registered) {
        if (u.username == request.username) {
          return std::unexpected(api::RequestError<api::NewAccountError>::endpoint(
              api::NewAccountError::UsernameTaken));
        }
      }
      registered.push_back({request.username, request.public_key});
    }
    if (new_account_error) return std::unexpected(*new_account_error);
    return api::NewAccountResponse{last_synced};
  }
  ApiResult<m::PublicKey, api::GetPublicKeyError> fetch_public_key(
      const core::Ks&, const m::Account& account, const std::string& username) const override {
    note(account);
    if (public_key_error) return std::unexpected(*public_key_error);
    for (const auto& u : users) {
      if (u.username == username) return u.key;
    }
    for (const auto& u : registered) {
      if (u.username == username) return u.key;
    }
    return std::unexpected(
        api::RequestError<api::GetPublicKeyError>::endpoint(api::GetPublicKeyError::UserNotFound));
  }
  ApiResult<std::string, api::UserNotFoundError> fetch_username(
      const core::Ks&, const m::Account& account, const m::PublicKey& key) const override {
    note(account);
    if (username_error) return std::unexpected(*username_error);
    for (const auto& u : users) {
      if (u.key == key) return u.username;
    }
    return std::unexpected(
        api::RequestError<api::UserNotFoundError>::endpoint(api::UserNotFoundError::UserNotFound));
  }

 private:
  void note(const m::Account& account) const {
    ++calls;
    last_api_url = account.api_url;
    last_signer = m::account_public_key(account);
  }
};

class AccountTest : public testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::build({.workers = 1}));
    core_ = open(tmp_.path);
    rx_.emplace(core_->events.subscribe());
  }

  std::optional<core::Ks> open(const std::filesystem::path& dir) {
    if (!rt_) rt_ = std::move(*runtime::Runtime::build({.workers = 1}));
    core::Config c;
    c.writeable_path = dir.string();
    c.client_type = core::ClientType::Cli;
    auto ks = start::init(c, *rt_);
    EXPECT_TRUE(ks) << base::debug_string(ks.error());
    return std::move(*ks);
  }

  // Closes the core and stops the runtime: its tasks (the status subscriber among them) hold the
  // core's database open, and would write in the directory while it is being removed.
  void close() {
    rx_.reset();
    core_.reset();
    rt_.reset();
  }

  // Closes the core and opens one on `dir`.
  void reopen(const std::filesystem::path& dir) {
    close();
    core_.emplace(std::move(*open(dir)));
    rx_.emplace(core_->events.subscribe());
  }

  AccountSeams seams() {
    AccountSeams s;
    s.api = &api_;
    s.welcome = [this](const core::Ks&, const std::string& username, const base::Uuid& root) {
      welcome_calls_.push_back({username, root});
      return welcome_result_();
    };
    return s;
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = rx_->try_recv())  // the status subscriber's own StatusUpdated aside
      if (!std::holds_alternative<core::core_event::StatusUpdated>(*e)) out.push_back(base::debug_string(*e));
    return out;
  }

  // Nothing of an account in the database and the keychain empty.
  void expect_nothing_stored(const core::Ks& core) {
    auto tx = core::ro_transaction(core);
    EXPECT_FALSE(tx->table<core::kAccount>().get());
    EXPECT_FALSE(tx->table<core::kRoot>().get());
    EXPECT_FALSE(tx->table<core::kLastSynced>().get());
    EXPECT_TRUE(tx->table<core::kBaseMetadata>().get().empty());
    EXPECT_TRUE(tx->table<core::kUsernames>().get().empty());
  }

  TempDir tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<core::Ks> core_;
  std::optional<core::EventReceiver> rx_;
  FakeApi api_;
  struct WelcomeCall {
    std::string username;
    base::Uuid root;
  };
  std::vector<WelcomeCall> welcome_calls_;
  std::function<Result<void>()> welcome_result_ = [] { return Result<void>(); };
};

TEST_F(AccountTest, CreationStoresAccountRootAndVersionAndSignsIn) {
  auto account = create_account(*core_, "Ali\u0130CE", "http://127.0.0.1:1/", false, seams());
  ASSERT_TRUE(account) << base::debug_string(account.error());
  EXPECT_EQ(account->username,
            "ali"
            "i\u0307"
            "ce");
  EXPECT_EQ(account->api_url, "http://127.0.0.1:1/");
  ASSERT_TRUE(api_.last_new_account);
  const auto& sent = *api_.last_new_account;
  EXPECT_EQ(sent.username, account->username);
  EXPECT_EQ(sent.public_key, m::account_public_key(*account));
  EXPECT_EQ(api_.last_signer, sent.public_key);
  EXPECT_EQ(api_.last_api_url, "http://127.0.0.1:1/");
  EXPECT_EQ(api_.calls, 1);

  const base::Uuid root_id = tree::signed_id(sent.root_folder);
  EXPECT_TRUE(tree::is_root(tree::meta_of(sent.root_folder)));
  {
    auto tx = core::ro_transaction(*core_);
    EXPECT_EQ(tx->table<core::kAccount>().get(), std::optional<m::Account>(*account));
    EXPECT_EQ(tx->table<core::kRoot>().get(), std::optional<base::Uuid>(root_id));
    EXPECT_EQ(tx->table<core::kLastSynced>().get(), std::optional<std::int64_t>(1234));
    const m::SignedMeta* stored = tx->table<core::kBaseMetadata>().get(root_id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, sent.root_folder);
    EXPECT_EQ(tx->table<core::kBaseMetadata>().get().size(), 1u);
    EXPECT_TRUE(tx->table<core::kLocalMetadata>().get().empty());
    const std::string* name = tx->table<core::kUsernames>().get(sent.public_key);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, account->username);
  }
  EXPECT_EQ(**core_->keychain.cached_account(), *account);
  EXPECT_EQ(events(), (std::vector<std::string>{"MetadataChanged(User(None))", "UserSignedIn"}));
  EXPECT_TRUE(welcome_calls_.empty());

  // Restarted, the core is signed in from the database.
  core_.reset();
  auto again = open(tmp_.path);
  EXPECT_EQ(**again->keychain.cached_account(), *account);
}

TEST_F(AccountTest, UsernameLimitIsThirtyTwoBytesAfterLowerCasing) {
  std::string dotted;
  for (int i = 0; i < 11; ++i) dotted += "\u0130";  // 22 bytes, 33 once lower-cased
  for (const std::string& name : {std::string(33, 'a'), dotted}) {
    auto r = create_account(*core_, name, "http://x", false, seams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KsErrKind::UsernameInvalid);
  }
  EXPECT_EQ(api_.calls, 0);
  auto ok = create_account(*core_, std::string(32, 'A'), "http://x", false, seams());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->username, std::string(32, 'a'));
}

TEST_F(AccountTest, ServerRefusalsMapToKindsAndStoreNothing) {
  using E = api::RequestError<api::NewAccountError>;
  struct Case {
    E error;
    KsErrKind kind;
  };
  const std::vector<Case> cases = {
      {E::endpoint(api::NewAccountError::UsernameTaken), KsErrKind::UsernameTaken},
      {E::endpoint(api::NewAccountError::InvalidUsername), KsErrKind::UsernameInvalid},
      {E::endpoint(api::NewAccountError::Disabled), KsErrKind::ServerDisabled},
      {E::endpoint(api::NewAccountError::PublicKeyTaken),
       KsErrKind::unexpected("Endpoint(PublicKeyTaken)")},
      {E::endpoint(api::NewAccountError::RateLimited),
       KsErrKind::unexpected("Endpoint(RateLimited)")},
      {E(api::RequestErrorTag::ClientUpdateRequired), KsErrKind::ClientUpdateRequired},
      {E::send_failed("refused"), KsErrKind::ServerUnreachable},
      {E(api::RequestErrorTag::InvalidAuth), KsErrKind::unexpected("InvalidAuth")},
      {E::deserialize("bad"), KsErrKind::unexpected("Deserialize(\"bad\")")},
  };
  for (const auto& c : cases) {
    api_.new_account_error = c.error;
    auto r = create_account(*core_, "", "http://x", true, seams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << base::debug_string(c.error);
  }
  expect_nothing_stored(*core_);
  EXPECT_FALSE(core_->keychain.cached_account());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(welcome_calls_.empty());
}

TEST_F(AccountTest, AStoredAccountRefusesCreationWithoutARequest) {
  ASSERT_TRUE(create_account(*core_, "alice", "http://x", false, seams()));
  const int calls = api_.calls;
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? create_account(*core_, "bob", "http://x", false, seams())
                    : create_account_with_key(*core_, "bob", "http://x", m::SecretKey::generate(),
                                              false, seams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KsErrKind::AccountExists);
  }
  EXPECT_EQ(api_.calls, calls);
}

// The keychain can be filled without a stored account (an import of this process racing the
// creation). The creation then fails, and must not leave an account row, with or without its
// root, behind.
TEST_F(AccountTest, KeychainRefusalAbortsTheStagedAccount) {
  const m::Account other{"other", "http://x", m::SecretKey::generate()};
  ASSERT_TRUE(core_->keychain.cache_account(other));
  auto r = create_account(*core_, "alice", "http://x", true, seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::AccountExists);
  expect_nothing_stored(*core_);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(welcome_calls_.empty());
  core_.reset();
  auto again = open(tmp_.path);
  expect_nothing_stored(*again);
  EXPECT_FALSE(again->keychain.cached_account());
}

TEST_F(AccountTest, WelcomeStepGetsTheStoredNameAndRootAndItsFailureEndsCreation) {
  welcome_result_ = [] { return Result<void>(fail(KsErrKind::ServerUnreachable)); };
  auto r =
      create_account_with_key(*core_, "Alice", "http://x", m::SecretKey::generate(), true, seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::ServerUnreachable);
  ASSERT_EQ(welcome_calls_.size(), 1u);
  EXPECT_EQ(welcome_calls_[0].username, "alice");
  EXPECT_EQ(welcome_calls_[0].root, tree::signed_id(api_.last_new_account->root_folder));
  // Committed and signed in before the step, so both stay; no events.
  EXPECT_EQ((*core_->keychain.cached_account())->username, "alice");
  EXPECT_TRUE(core::ro_transaction(*core_)->table<core::kAccount>().get());
  EXPECT_TRUE(events().empty());
  auto again = create_account(*core_, "alice", "http://x", true, seams());
  EXPECT_EQ(again.error().kind(), KsErrKind::AccountExists);
}

// The key is kept on disk before the server is asked, so a reply lost after the server
// registered the name costs nothing: the same run looks the name up and finishes; when even
// the lookup fails, the next run with a fresh key finds the kept one registered and finishes
// with it instead of meeting "username taken" for ever.
TEST_F(AccountTest, ARegisteredAccountSurvivesALostReply) {
  using E = api::RequestError<api::NewAccountError>;
  api_.registers = true;
  const auto pending_file = tmp_.path / std::string(kPendingAccountFile);
  const auto check_stored = [&](const m::Account& account, const std::string& name) {
    ASSERT_EQ(api_.registered.size(), 1u);
    EXPECT_EQ(api_.registered[0].username, name);
    EXPECT_EQ(m::account_public_key(account), api_.registered[0].key);
    auto tx = core::ro_transaction(*core_);
    EXPECT_EQ(tx->table<core::kAccount>().get(), std::optional<m::Account>(account));
    const base::Uuid root_id = tree::signed_id(api_.last_new_account->root_folder);
    EXPECT_EQ(tx->table<core::kRoot>().get(), std::optional<base::Uuid>(root_id));
    ASSERT_NE(tx->table<core::kBaseMetadata>().get(root_id), nullptr);
    EXPECT_EQ(*tx->table<core::kBaseMetadata>().get(root_id), api_.last_new_account->root_folder);
    EXPECT_EQ(**core_->keychain.cached_account(), account);
    EXPECT_FALSE(std::filesystem::exists(pending_file));
  };

  api_.new_account_error = E::receive_failed("connection reset by peer");
  auto same_run = create_account(*core_, "alice", "http://x", false, seams());
  ASSERT_TRUE(same_run) << base::debug_string(same_run.error());
  check_stored(*same_run, "alice");

  // Another data directory, where neither the reply nor the lookup gets through.
  TempDir other;
  reopen(other.path);
  api_.registered.clear();
  api_.new_account_error = E::send_failed("timed out");
  api_.public_key_error =
      api::RequestError<api::GetPublicKeyError>::send_failed("connection refused");
  const m::SecretKey first_key = m::SecretKey::generate();
  auto lost = create_account_with_key(*core_, "bob", "http://x", first_key, false, seams());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), KsErrKind::ServerUnreachable);
  expect_nothing_stored(*core_);
  EXPECT_TRUE(std::filesystem::exists(other.path / std::string(kPendingAccountFile)));
  // The kept form is the record an import reads.
  auto kept = load_pending_account(other.path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->account.private_key, first_key);

  api_.new_account_error.reset();
  api_.public_key_error.reset();
  const auto sent_root = api_.last_new_account->root_folder;
  auto rerun = create_account(*core_, "Bob", "http://x", false, seams());
  ASSERT_TRUE(rerun) << base::debug_string(rerun.error());
  EXPECT_EQ(rerun->private_key, first_key);
  EXPECT_EQ(api_.last_new_account->root_folder, sent_root);  // asked once only
  check_stored(*rerun, "bob");
  {
    auto tx = core::ro_transaction(*core_);
    EXPECT_EQ(tx->table<core::kLastSynced>().get(), std::optional<std::int64_t>(0));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"MetadataChanged(User(None))", "UserSignedIn"}));
  close();  // before its directory goes
}

// A kept key that the server does not hold for its name is dropped and the creation goes on as
// usual; one that cannot be read is moved aside, not deleted; one that cannot be written stops
// the creation before anything is sent.
TEST_F(AccountTest, KeptKeysTheServerDoesNotHoldAreDropped) {
  api_.registers = true;
  const auto dir = tmp_.path;
  const auto pending_file = dir / std::string(kPendingAccountFile);
  const m::Account stale{"alice", "http://x", m::SecretKey::generate()};
  auto root = m::new_root_meta(stale);
  ASSERT_TRUE(root);
  auto signed_root = m::sign_file_metadata_with_account(std::move(*root), stale);
  ASSERT_TRUE(signed_root);

  std::filesystem::create_directory(dir / (std::string(kPendingAccountFile) + ".new"));
  auto unwritable = create_account(*core_, "alice", "http://x", false, seams());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(api_.calls, 0);
  EXPECT_TRUE(api_.registered.empty());
  std::filesystem::remove(dir / (std::string(kPendingAccountFile) + ".new"));

  { std::ofstream(pending_file) << "not a kept key\n"; }
  auto past_garbage = create_account(*core_, "carol", "http://x", false, seams());
  ASSERT_TRUE(past_garbage) << base::debug_string(past_garbage.error());
  EXPECT_TRUE(std::filesystem::exists(dir / (std::string(kPendingAccountFile) + ".unreadable")));

  TempDir other;
  reopen(other.path);
  ASSERT_TRUE(store_pending_account(other.path, {stale, *signed_root}));
  auto fresh = create_account(*core_, "alice", "http://x", false, seams());
  ASSERT_TRUE(fresh) << base::debug_string(fresh.error());
  EXPECT_NE(fresh->private_key, stale.private_key);
  EXPECT_EQ(m::account_public_key(*fresh), api_.registered.back().key);
  EXPECT_FALSE(std::filesystem::exists(other.path / std::string(kPendingAccountFile)));
  close();  // before its directory goes
}

// Another command of the data directory must not wait for the server to answer a creation:
// neither this process's write lock nor the directory's lock file is held meanwhile.
TEST_F(AccountTest, NoLockIsHeldWhileTheServerIsAsked) {
  bool lock_file_free = false;
  bool write_lock_free = false;
  api_.during_new_account = [&] {
    const int fd = ::open((tmp_.path / "CoreV5" / "db.lock").c_str(), O_RDWR | O_CLOEXEC);
    lock_file_free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    write_lock_free = core_->db->try_write().has_value();
  };
  ASSERT_TRUE(create_account(*core_, "alice", "http://x", false, seams()));
  EXPECT_TRUE(lock_file_free);
  EXPECT_TRUE(write_lock_free);
}

// A commit that fails (a full disk) signs nothing in: no caller may take the keychain's account
// for a stored one. The kept key finishes the creation next time, with the same key.
TEST_F(AccountTest, AFailedCommitSignsNothingInAndTheKeptKeyFinishesNextTime) {
  api_.registers = true;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  api_.during_new_account = [&] {
    struct rlimit tiny = before;
    tiny.rlim_cur = 0;  // every append of the database log now fails
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  };
  auto r = create_account(*core_, "alice", "http://x", false, seams());
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  api_.during_new_account = nullptr;
  ASSERT_FALSE(r);
  EXPECT_FALSE(core_->keychain.cached_account());
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(api_.registered.size(), 1u);
  const m::PublicKey registered_key = api_.registered[0].key;
  EXPECT_TRUE(std::filesystem::exists(tmp_.path / std::string(kPendingAccountFile)));

  reopen(tmp_.path);
  expect_nothing_stored(*core_);
  auto again = create_account(*core_, "alice", "http://x", false, seams());
  ASSERT_TRUE(again) << base::debug_string(again.error());
  EXPECT_EQ(m::account_public_key(*again), registered_key);
  EXPECT_EQ(api_.registered.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / std::string(kPendingAccountFile)));
}

// A key kept by a failed attempt is never lost and never blocks a new account: when it names
// another server, or its server cannot tell whether it registered it, the new account goes on
// and the key is moved aside, in a file an import reads; importing that account removes it.
TEST_F(AccountTest, AKeptKeyIsMovedAsideAndNeverBlocksANewAccount) {
  using PkE = api::RequestError<api::GetPublicKeyError>;
  struct Case {
    std::string name;
    std::string kept_at;
    std::optional<PkE> lookup_error;
  };
  const std::vector<Case> cases = {
      {"another server named now", "http://127.0.0.1:1", std::nullopt},
      {"its server unreachable", "http://x", PkE::send_failed("connection refused")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    reopen(dir.path);
    api_.users.clear();
    api_.last_new_account.reset();
    const m::Account zed{"zed", c.kept_at, m::SecretKey::generate()};
    api_.users.push_back({"zed", m::account_public_key(zed)});  // the old server did register it
    auto root = m::sign_file_metadata_with_account(*m::new_root_meta(zed), zed);
    ASSERT_TRUE(root);
    ASSERT_TRUE(store_pending_account(dir.path, {zed, *root}));
    api_.public_key_error = c.lookup_error;
    // The new account's own creation is refused, so that the directory stays without one.
    api_.new_account_error =
        api::RequestError<api::NewAccountError>::endpoint(api::NewAccountError::UsernameTaken);

    auto refused = create_account(*core_, "bob", "http://x", false, seams());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), KsErrKind::UsernameTaken) << c.name;
    ASSERT_TRUE(api_.last_new_account) << c.name << ": the new account was not even tried";
    EXPECT_EQ(api_.last_new_account->username, "bob");
    const auto aside = dir.path / "unfinished-account-zed.key";
    ASSERT_TRUE(std::filesystem::exists(aside)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path / std::string(kPendingAccountFile))) << c.name;

    // The next attempt is not asked about the old key again, whatever its server does.
    api_.new_account_error.reset();
    api_.public_key_error.reset();
    api_.calls = 0;
    std::string first_line;
    {
      std::ifstream in(aside);
      std::getline(in, first_line);
    }
    auto imported = import_account(*core_, first_line, std::nullopt, seams());
    ASSERT_TRUE(imported) << c.name << ": " << base::debug_string(imported.error());
    EXPECT_EQ(imported->private_key, zed.private_key) << c.name;
    EXPECT_FALSE(std::filesystem::exists(aside)) << c.name;
    close();  // before its directory goes
  }
}

// Whether some open file description waits for the flock on `path` (the kernel lists waiters in
// /proc/locks with "->" before them).
bool someone_waits_for_lock(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Two creations in one data directory, the second started while the first waits for the
// server. The first is refused ("alice" is taken); the server registers the second's "bob", but
// neither its reply nor a lookup gets back. The second must not take the first's kept key for an
// abandoned one, and the first, refused, must not remove the key that the second kept for the
// account the server did register: that key is all that is left of "bob".
TEST_F(AccountTest, RacingCreationsNeverDropARegisteredAccountsKey) {
  api_.registers = true;
  api_.registered.push_back(
      {"alice", m::account_public_key(m::Account{"alice", "http://x", m::SecretKey::generate()})});
  FakeApi second_api;
  second_api.registers = true;
  second_api.new_account_error =
      api::RequestError<api::NewAccountError>::receive_failed("connection reset by peer");
  second_api.public_key_error = api::RequestError<api::GetPublicKeyError>::send_failed("timed out");
  AccountSeams second_seams = seams();
  second_seams.api = &second_api;
  auto second_core = open(tmp_.path);
  ASSERT_TRUE(second_core);

  const auto lock_file = tmp_.path / std::string(kAccountCreationLockFile);
  std::atomic<bool> second_done = false;
  std::optional<Result<m::Account>> second;
  std::thread second_thread;
  api_.during_new_account = [&] {
    second_thread = std::thread([&] {
      second = create_account(*second_core, "bob", "http://x", false, second_seams);
      second_done = true;
    });
    // Until the second has ended or waits for this one.
    for (int i = 0; i < 30'000 && !second_done && !someone_waits_for_lock(lock_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto first = create_account(*core_, "alice", "http://x", false, seams());
  second_thread.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), KsErrKind::UsernameTaken);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  ASSERT_EQ(second_api.registered.size(), 1u);
  EXPECT_EQ(second_api.registered[0].username, "bob");
  auto kept = load_pending_account(tmp_.path);
  ASSERT_TRUE(kept) << "the server holds bob, and nobody holds bob's key";
  EXPECT_EQ(kept->account.username, "bob");
  EXPECT_EQ(m::account_public_key(kept->account), second_api.registered[0].key);
  expect_nothing_stored(*core_);
  second_core.reset();  // before its directory goes
}

// After the import of another account, a kept key has no data directory to finish in: it is
// moved aside, not left to look like a creation in progress, and not deleted.
TEST_F(AccountTest, AnImportOfAnotherAccountMovesAKeptKeyAside) {
  const m::Account zed{"zed", "http://127.0.0.1:1", m::SecretKey::generate()};
  auto root = m::sign_file_metadata_with_account(*m::new_root_meta(zed), zed);
  ASSERT_TRUE(store_pending_account(tmp_.path, {zed, *root}));
  const m::Account alice{"alice", "http://x", m::SecretKey::generate()};
  api_.users.push_back({"alice", m::account_public_key(alice)});
  ASSERT_TRUE(import_account(*core_, account_key_text(alice.private_key), "http://x", seams()));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path / std::string(kPendingAccountFile)));
  auto kept = load_pending_account(tmp_.path);
  EXPECT_FALSE(kept);
  std::ifstream in(tmp_.path / "unfinished-account-zed.key");
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line, base::base64_encode(encoding::encode_fixed(zed)));
}

TEST_F(AccountTest, ExportBeforeAndAfterSigningIn) {
  EXPECT_EQ(export_account_private_key(*core_).error().kind(), KsErrKind::AccountNonexistent);
  EXPECT_EQ(export_account_phrase(*core_).error().kind(), KsErrKind::AccountNonexistent);
  auto account = create_account(*core_, "alice", "http://x", false, seams());
  ASSERT_TRUE(account);
  auto text = export_account_private_key(*core_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, account_key_text(account->private_key));
  auto phrase = export_account_phrase(*core_);
  ASSERT_TRUE(phrase);
  EXPECT_EQ(*phrase, *m::account_key_to_phrase(*account));
}

// ---- import ----

class ImportTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    api_.users.push_back({"alice", m::account_public_key(alice_)});
  }
  void expect_signed_in_as(const m::Account& account) {
    EXPECT_EQ(**core_->keychain.cached_account(), account);
    EXPECT_EQ(core::ro_transaction(*core_)->table<core::kAccount>().get(),
              std::optional<m::Account>(account));
    // No root until the first sync, and no event of its own.
    EXPECT_FALSE(core::ro_transaction(*core_)->table<core::kRoot>().get());
    EXPECT_TRUE(events().empty());
  }
  const m::Account alice_{"alice", "http://server-a", m::SecretKey::generate()};
};

TEST_F(ImportTest, KeyTextTakesTheServersUsername) {
  auto text = "\n" + account_key_text(alice_.private_key).substr(0, 43) + "  \n";
  auto r = import_account(*core_, text, "http://server-a", seams());
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(*r, alice_);
  EXPECT_EQ(api_.last_signer, m::account_public_key(alice_));
  expect_signed_in_as(alice_);
}

TEST_F(ImportTest, PhraseWithoutAServerUsesTheDefaultOne) {
  auto words = *m::account_key_to_phrase(alice_);
  std::string text;
  for (auto w : words) text += std::string(w) + ", ";
  auto r = import_account(*core_, text, std::nullopt, seams());
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->api_url, kDefaultApiUrl);
  EXPECT_EQ(api_.last_api_url, kDefaultApiUrl);
  expect_signed_in_as(m::Account{"alice", std::string(kDefaultApiUrl), alice_.private_key});
}

TEST_F(ImportTest, RecordIsCheckedAgainstItsOwnServer) {
  const std::string text = base::base64_encode(encoding::encode_fixed(alice_));
  auto r = import_account(*core_, text, "http://somewhere-else", seams());
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(*r, alice_);
  EXPECT_EQ(api_.last_api_url, "http://server-a");
  expect_signed_in_as(alice_);
}

TEST_F(ImportTest, FailuresStoreNothing) {
  using PkE = api::RequestError<api::GetPublicKeyError>;
  using UnE = api::RequestError<api::UserNotFoundError>;
  const m::Account impostor{"alice", "http://server-a", m::SecretKey::generate()};
  const m::Account stranger{"carol", "http://server-a", m::SecretKey::generate()};
  auto record = [](const m::Account& a) { return base::base64_encode(encoding::encode_fixed(a)); };
  struct Case {
    std::string text;
    std::optional<PkE> pk_error;
    std::optional<UnE> un_error;
    KsErrKind kind;
  };
  const std::vector<Case> cases = {
      {record(impostor), {}, {}, KsErrKind::UsernamePublicKeyMismatch},
      {record(stranger), {}, {}, KsErrKind::AccountNonexistent},
      {record(alice_),
       PkE::endpoint(api::GetPublicKeyError::InvalidUsername),
       {},
       KsErrKind::unexpected("Endpoint(InvalidUsername)")},
      {record(alice_), PkE::send_failed("down"), {}, KsErrKind::ServerUnreachable},
      {record(alice_),
       PkE(api::RequestErrorTag::ClientUpdateRequired),
       {},
       KsErrKind::ClientUpdateRequired},
      {account_key_text(stranger.private_key), {}, {}, KsErrKind::AccountNonexistent},
      {account_key_text(alice_.private_key),
       {},
       UnE::send_failed("down"),
       KsErrKind::ServerUnreachable},
      {account_key_text(alice_.private_key),
       {},
       UnE(api::RequestErrorTag::InternalError),
       KsErrKind::unexpected("InternalError")},
      {"garbage", {}, {}, KsErrKind::AccountStringCorrupted},
  };
  for (const auto& c : cases) {
    api_.public_key_error = c.pk_error;
    api_.username_error = c.un_error;
    auto r = import_account(*core_, c.text, "http://server-a", seams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
  }
  expect_nothing_stored(*core_);
  EXPECT_FALSE(core_->keychain.cached_account());
}

TEST_F(ImportTest, SignedInRefusesAnyTextWithoutARequest) {
  ASSERT_TRUE(
      import_account(*core_, account_key_text(alice_.private_key), "http://server-a", seams()));
  const int calls = api_.calls;
  for (std::string_view text : {"", "garbage", "AAAA"}) {
    auto r = import_account(*core_, text, "http://server-a", seams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KsErrKind::AccountExists);
  }
  EXPECT_EQ(api_.calls, calls);
}

// Signed in between the first check and the store (here: the keychain filled behind the
// import's back, as a concurrent import of this process would): the import fails and the
// account row it wrote is dropped, so the stored account never differs from the signed-in one.
TEST_F(ImportTest, KeychainRefusalAtTheStoreKeepsTheRowOut) {
  class RacingApi final : public AccountApi {
   public:
    RacingApi(const AccountApi& inner, const m::Account& winner) : inner_(inner), winner_(winner) {}
    ApiResult<api::NewAccountResponse, api::NewAccountError> new_account(
        const core::Ks& c, const m::Account& a, const api::NewAccountRequestV2& r) const override {
      return inner_.new_account(c, a, r);
    }
    ApiResult<m::PublicKey, api::GetPublicKeyError> fetch_public_key(
        const core::Ks& c, const m::Account& a, const std::string& u) const override {
      return inner_.fetch_public_key(c, a, u);
    }
    ApiResult<std::string, api::UserNotFoundError> fetch_username(
        const core::Ks& c, const m::Account& a, const m::PublicKey& k) const override {
      (void)c.keychain.cache_account(winner_);
      return inner_.fetch_username(c, a, k);
    }

   private:
    const AccountApi& inner_;
    m::Account winner_;
  };
  const m::Account winner{"winner", "http://x", m::SecretKey::generate()};
  RacingApi racing(api_, winner);
  AccountSeams s = seams();
  s.api = &racing;
  auto r = import_account(*core_, account_key_text(alice_.private_key), "http://server-a", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::AccountExists);
  EXPECT_FALSE(core::ro_transaction(*core_)->table<core::kAccount>().get());
  EXPECT_EQ((*core_->keychain.cached_account())->username, "winner");
}

}  // namespace
}  // namespace ks::service
