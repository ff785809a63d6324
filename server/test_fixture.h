#pragma once
// An Api over a fresh database in a scratch directory, with users and the metadata they sign.
// The server never decrypts a name, so names here are made under one all-zero key: equal names
// have equal HMACs wherever they stand, which is what a name clash needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "base/uuid.h"
#include "ks/model/meta_builders.h"
#include "store.h"
#include "test_client.h"

namespace server {

struct ApiFixture : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  Faults faults;
  Options options;
  std::unique_ptr<Api> api;

  void SetUp() override {
    char tmpl[] = "/tmp/kestrelle-server-test-XXXXXX";
    dir = mkdtemp(tmpl);
    options.data_dir = dir.string();
    reopen();
  }
  void TearDown() override {
    api.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  // Also after a change of `options`.
  void reopen() {
    api.reset();
    store.reset();
    store = std::move(*Store::open(options.data_dir));
    api = std::make_unique<Api>(*store, faults, options);
    api->set_port(1);
  }

  struct User {
    ks::model::Account account;
    ks::model::SignedMeta root;
    ks::model::PublicKey key() const { return account.private_key.public_key(); }
    const ks::model::SecretKey& secret() const { return account.private_key; }
  };
  static User make_user(std::string name) {
    User u{
        ks::model::Account{std::move(name), "http://127.0.0.1:1", ks::model::SecretKey::generate()},
        {}};
    u.root = *ks::model::sign_file_metadata_with_account(*ks::model::new_root_meta(u.account),
                                                         u.account);
    return u;
  }
  ks::api::RouteReply<ks::api::NewAccountRoute> register_user(const User& u) {
    return *call<ks::api::NewAccountRoute>(
        *api, u.account.private_key,
        ks::api::NewAccountRequestV2{u.account.username, u.key(), u.root});
  }
  User registered(std::string name) {
    User u = make_user(std::move(name));
    EXPECT_TRUE(register_user(u).has_value());
    return u;
  }

  // Unsigned metadata of a new file owned by `owner`, placed in `parent`.
  static ks::model::Meta file_meta(const ks::model::PublicKey& owner, const base::Uuid& parent,
                                   std::string_view name, ks::model::FileType type,
                                   std::optional<base::Uuid> id = std::nullopt) {
    const ks::model::AesKey key{};
    return *ks::model::new_file_meta(id.value_or(base::Uuid::new_v4()), key, owner, parent, key,
                                     name, std::move(type), std::nullopt);
  }
  static ks::model::SignedMeta signed_by(const User& signer, ks::model::Meta meta) {
    return *ks::model::sign_file_metadata_with_account(std::move(meta), signer.account);
  }
  // A folder of `u` below `parent`.
  static ks::model::SignedMeta child_of(const User& u, const ks::model::SignedMeta& parent,
                                        std::string_view name) {
    return signed_by(
        u, file_meta(u.key(), ks::tree::signed_id(parent), name, ks::model::file_type::Folder{}));
  }

  // `from` with `edit` applied to its metadata, signed by `signer`.
  template <class Edit>
  static ks::model::SignedMeta changed(const User& signer, const ks::model::SignedMeta& from,
                                       Edit&& edit) {
    ks::model::Meta meta = ks::tree::meta_of(from);
    edit(meta);
    return signed_by(signer, std::move(meta));
  }
  // A grant on a file to `grantee`, as its owner or a writer makes it. The server never unwraps
  // the key, so none is wrapped.
  static ks::model::UserAccessInfo grant(const User& by, const User& grantee,
                                         ks::model::UserAccessMode mode) {
    ks::model::UserAccessInfo g;
    g.mode = mode;
    g.encrypted_by = by.key();
    g.encrypted_for = grantee.key();
    g.access_key.nonce = base::Bytes(12, 0);
    g.access_key.value = base::Bytes(48, 0);
    return g;
  }

  ks::api::RouteReply<ks::api::UpsertRoute> upsert(const User& signer,
                                                   std::vector<ks::api::FileDiff> diffs) {
    return *call<ks::api::UpsertRoute>(*api, signer.secret(),
                                       ks::api::UpsertRequestV2{std::move(diffs)});
  }
  // The endpoint error of a refused upsert; none when it was accepted.
  std::optional<ks::api::UpsertError> upsert_error(const User& signer,
                                                   std::vector<ks::api::FileDiff> diffs) {
    auto r = upsert(signer, std::move(diffs));
    if (r) return std::nullopt;
    const auto* e = r.error().endpoint_error();
    EXPECT_NE(e, nullptr) << "a general failure, not an endpoint error";
    return e ? std::optional(*e) : std::optional(ks::api::UpsertError::DiffMalformed);
  }
  // Creates the files, each with no `old`; the test fails when the server refuses.
  void create(const User& signer, const std::vector<ks::model::SignedMeta>& files) {
    std::vector<ks::api::FileDiff> diffs;
    for (const auto& f : files) diffs.push_back(ks::api::FileDiff{std::nullopt, f});
    auto e = upsert_error(signer, std::move(diffs));
    ASSERT_EQ(e, std::nullopt) << base::debug_string(*e);
  }
};

}  // namespace server
