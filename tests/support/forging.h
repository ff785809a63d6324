#pragma once
// Records as a given key can make them, for the tests of what a pull takes in: a stranger, a
// withdrawn collaborator or a collaborator gone rogue signs a changed copy of the server's record
// with what it holds (its own key, the file keys its device can open, keys it makes up), and the
// server hands it out.
//
//   m::Meta x = ks::tree::meta_of(server_meta(a, id));
//   move_under(x, bob, parent, bob.file_key(id), bob.file_key(parent), "name.md");
//   hand_out_instead(server, signed_by(std::move(x), bob.account()));
#include <gtest/gtest.h>

#include <string>

#include "base/debug.h"
#include "ks/model/meta_builders.h"
#include "ks/model/secret_filename.h"
#include "ks/model/symkey.h"
#include "support/sync_devices.h"

namespace test_support {

// `meta` moved under `parent` as one who knows `file_key` and `parent_key` can make it: owner
// (the parent's, as `d` shows it), parent, key wrap and name renewed as a move renews them.
inline void move_under(ks::model::Meta& meta, const SyncDevice& d, const base::Uuid& parent,
                       const ks::model::AesKey& file_key, const ks::model::AesKey& parent_key,
                       const std::string& name) {
  namespace m = ks::model;
  m::meta_parent(meta) = parent;
  if (auto p = d.record(parent)) m::meta_owner(meta) = m::meta_owner(ks::tree::meta_of(*p));
  auto wrapped = m::aes_encrypt(parent_key, file_key);
  ASSERT_TRUE(wrapped);
  m::meta_folder_access_key(meta) = *wrapped;
  auto secret = m::encrypt_file_name(name, file_key, parent_key);
  ASSERT_TRUE(secret);
  m::meta_name(meta) = *secret;
}

// A live Write grant for `key` added to `meta`, copied from the record's first grant (or an
// empty one): what one who holds no key of the file can write of a grant.
inline void add_self_grant(ks::model::Meta& meta, const ks::model::PublicKey& key) {
  namespace m = ks::model;
  m::UserAccessInfo grant;
  if (!m::meta_user_access_keys(meta).empty()) grant = m::meta_user_access_keys(meta).front();
  grant.mode = m::UserAccessMode::Write;
  grant.encrypted_by = key;
  grant.encrypted_for = key;
  grant.deleted = false;
  m::meta_user_access_keys(meta).push_back(grant);
}

}  // namespace test_support
