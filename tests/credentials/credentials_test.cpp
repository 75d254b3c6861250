// The refresh token in a real Secret Service: gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/secret_service/secret_service.h"
#include "gateway/refresh_token.h"
#include "platform/credentials.h"

namespace vuvo::gateway {
namespace {

using testing::SecretServiceSession;

const SecretText kToken{"rT0k3n_refresh-abcdefghijklmnopqrstuvwxyz01"};
const SecretText kNext{"nEXT_refresh-token-0123456789abcdefghijklmn"};

// Compares raw bytes, so it finds the token only where it stands literally in a file. Opening in
// binary mode keeps the bytes unchanged on the way in.
bool any_file_holds(const std::filesystem::path& root, std::string_view needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Members are destroyed in reverse order, so store_ goes before the session it talks to. Swapping
// the two declarations would break that as well as the order of creation.
class CredentialsTest : public ::testing::Test {
 protected:
  SecretServiceSession session_;  // made before the store is first used
  std::unique_ptr<platform::CredentialStore> store_ = platform::make_credential_store();
};

TEST_F(CredentialsTest, RefreshTokenIsWrittenReplacedReadBackAndDeleted) {
  // The result has two layers: the outer one says whether the store answered, the inner one
  // whether it holds an entry. An empty store is therefore a success with nothing in it, not an
  // error.
  auto none = load_refresh_token(*store_);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_refresh_token(*store_, kToken).has_value());
  auto first = load_refresh_token(*store_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, kToken);

  // One entry per user: a second write replaces it.
  ASSERT_TRUE(store_refresh_token(*store_, kNext).has_value());
  auto second = load_refresh_token(*store_);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, kNext);

  // Another user of the same target is another entry.
  auto other = store_->read(kRefreshTokenTarget, "someone-else");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  ASSERT_TRUE(delete_refresh_token(*store_).has_value());
  auto gone = load_refresh_token(*store_);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Nothing to delete is no failure.
  EXPECT_TRUE(delete_refresh_token(*store_).has_value());
}

TEST_F(CredentialsTest, StoredTokenIsInNoPlainFile) {
  ASSERT_TRUE(store_refresh_token(*store_, kToken).has_value());
  // Read it back first, so the daemon has certainly written its keyring.
  auto back = load_refresh_token(*store_);
  ASSERT_TRUE(back.has_value() && back->has_value());
  bool any_keyring_file = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(session_.home())) {
    // Accumulates with |= so that a later file of another kind does not undo an earlier match.
    any_keyring_file |= e.is_regular_file() && e.path().extension() == ".keyring";
  }
  // Without this check the next one would also pass when nothing had been written to disk at all.
  EXPECT_TRUE(any_keyring_file) << "the entry did not go to the persistent login keyring";
  EXPECT_FALSE(any_file_holds(session_.home(), kToken.view()));
}

TEST_F(CredentialsTest, UnreachableStoreIsStorageWithoutTheSecret) {
  // This write has to succeed first, so that the failures below come from stopping the session and
  // not from a store that never worked.
  ASSERT_TRUE(store_refresh_token(*store_, kToken).has_value());
  session_.stop();
  auto write = store_refresh_token(*store_, kNext);
  auto read = load_refresh_token(*store_);
  auto remove = delete_refresh_token(*store_);
  ASSERT_FALSE(write.has_value());
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(remove.has_value());
  // Both tokens are looked for, because kNext was handed to the failing write while kToken is the
  // one already stored.
  for (const Error& e : {write.error(), read.error(), remove.error()}) {
    EXPECT_EQ(e.code, "storage");
    EXPECT_EQ(e.message.find(kToken.view()), std::string::npos);
    EXPECT_EQ(e.message.find(kNext.view()), std::string::npos);
  }
}

}  // namespace
}  // namespace vuvo::gateway
