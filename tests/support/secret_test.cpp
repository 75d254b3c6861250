#include "support/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/random.h"
#include "support/json.h"

namespace vuvo {
namespace {

// Collects, for every block the wiping allocator releases, whether all its bytes were zero.
struct ReleaseLog {
  static inline std::vector<std::pair<const void*, bool>> blocks;
  static void observe(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    blocks.emplace_back(p, std::all_of(b, b + n, [](unsigned char c) { return c == 0; }));
  }
  ReleaseLog() {
    blocks.clear();
    set_secret_release_observer(&observe);
  }
  ~ReleaseLog() { set_secret_release_observer(nullptr); }
  bool released_zeroed(const void* p) const {
    return std::any_of(blocks.begin(), blocks.end(), [&](const auto& e) { return e.first == p && e.second; });
  }
  bool all_zeroed() const {
    return std::all_of(blocks.begin(), blocks.end(), [](const auto& e) { return e.second; });
  }
};

TEST(SecretText, StorageIsZeroAfterReleaseMoveAndGrowth) {
  ReleaseLog log;
  const void* first = nullptr;
  const void* grown = nullptr;
  {
    SecretText s("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
    first = s.data();
    // Growth moves the text to a new block; the old one must be wiped.
    for (int i = 0; i < 200; ++i) s.push_back('x');
    grown = s.data();
    EXPECT_NE(first, grown);
    EXPECT_TRUE(log.released_zeroed(first));
    // A move hands the block over; the destination's old block is wiped.
    SecretText other("old-secret-value-that-is-long-enough");
    const void* other_block = other.data();
    other = std::move(s);
    EXPECT_TRUE(log.released_zeroed(other_block));
    EXPECT_EQ(other.data(), grown);
  }
  EXPECT_TRUE(log.released_zeroed(grown));
  EXPECT_TRUE(log.all_zeroed());
}

TEST(SecretText, ClearWipesAndTakeWipesTheSource) {
  std::string plain = "a-plain-string-holding-a-token-of-43-chars-";
  SecretText s = SecretText::take(plain);
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(std::all_of(plain.data(), plain.data() + plain.capacity(), [](char c) { return c == 0; }));
  EXPECT_TRUE(s.equals("a-plain-string-holding-a-token-of-43-chars-"));
  EXPECT_FALSE(s.equals("a-plain-string-holding-a-token-of-43-chars!"));
  const char* block = s.data();
  s.clear();
  EXPECT_TRUE(std::all_of(block, block + s.capacity(), [](char c) { return c == 0; }));
}

// A random secret in hex: the right digits, and every block that held the raw bytes or the text is
// zero when released.
TEST(SecretText, RandomSecretHexLivesOnlyInWipedStorage) {
  struct CountingRandom final : platform::Random {
    void fill(std::span<std::uint8_t> out) override {
      for (std::uint8_t& b : out) b = next++;
    }
    std::uint8_t next = 0xfa;
  } random;
  ReleaseLog log;
  {
    const SecretText text = platform::random_secret_hex(random, 8);
    EXPECT_EQ(text.view(), "fafbfcfdfeff0001");
    EXPECT_EQ(platform::random_secret_hex(random, 0).view(), "");
  }
  EXPECT_FALSE(ReleaseLog::blocks.empty());
  EXPECT_TRUE(log.all_zeroed());
}

TEST(SecretText, ParsedDocumentIsWipedOnReleaseAndOnFailure) {
  ReleaseLog log;
  {
    auto doc = json::parse(R"({"access_token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","n":[1,2]})");
    ASSERT_TRUE(doc);
  }
  const std::size_t after_success = ReleaseLog::blocks.size();
  EXPECT_GT(after_success, 0u);
  // A body that fails half way releases what it had built, wiped as well.
  auto bad = json::parse(R"({"access_token":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB","x":)");
  EXPECT_FALSE(bad);
  EXPECT_GT(ReleaseLog::blocks.size(), after_success);
  EXPECT_TRUE(log.all_zeroed());
}

}  // namespace
}  // namespace vuvo
