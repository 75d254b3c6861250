// Secrets that pass through the desktop's records must leave no readable copy in freed heap memory.
// The support library's allocation functions report every block they hand back to the heap; while a
// check is armed each one is searched for the secret's bytes. The wiping allocator zeroes its blocks
// before they are freed, and the JSON reader zeroes what the library's own buffers release, so only a
// copy that escaped both (a std::string temporary, a library buffer outside the reader) is found.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "pipe_client/pipe_response.h"
#include "service_protocol/request.h"
#include "service_protocol/validation.h"

namespace {

std::atomic<int> g_copies_found{0};
const char* g_secret = nullptr;
std::size_t g_secret_size = 0;

// A copy half overwritten by later data counts too: either end of the secret, 20 bytes of it, is
// enough to find it.
constexpr std::size_t kWindow = 20;

void inspect(const void* p, std::size_t size) {
  if (memmem(p, size, g_secret, kWindow) != nullptr ||
      memmem(p, size, g_secret + g_secret_size - kWindow, kWindow) != nullptr) {
    ++g_copies_found;
  }
}

}  // namespace

namespace vuvo::pipe_client {
namespace {

// 43 id characters: a well-formed session token. Kept in read-only data, never on the heap.
constexpr char kSecret[] = "Zq7SECRETmarker0123456789abcdefghijklmnopqr";
constexpr std::string_view kSecretView(kSecret, sizeof(kSecret) - 1);

// Counts the copies of kSecret that reach the heap's free list while it lives.
class FreedCopies {
 public:
  FreedCopies() {
    g_secret = kSecret;
    g_secret_size = kSecretView.size();
    g_copies_found = 0;
    vuvo::set_heap_release_observer(&inspect);
  }
  ~FreedCopies() { vuvo::set_heap_release_observer(nullptr); }
  int count() const { return g_copies_found.load(); }
};

// A body built in wiping storage, as the pipe client holds the reply it read.
SecretText text_with_secret(std::string_view before, std::string_view after) {
  SecretText out;
  out.append(before);
  out.append(kSecretView);
  out.append(after);
  return out;
}

TEST(SecretWipe, TheTrackerFindsACopyLeftInAPlainString) {
  FreedCopies copies;
  { std::string leaked(kSecretView); }
  EXPECT_EQ(copies.count(), 1);
}

TEST(SecretWipe, SessionTokensInAReplyLeaveNoCopyOnAnyPath) {
  const std::string_view head = R"({"version":1,"ok":true,"update_session":{"access_token":")";
  struct Case {
    const char* what;
    std::string after;
    bool valid;
  };
  const Case cases[] = {
      {"read", R"(","refresh_token":"r","expires_in":3600}})", true},
      {"read as the last of a repeated free key",
       R"(","refresh_token":"r","access_token":"x"},"status":null})", true},
      {"a later member refused", R"("},"version":1.0})", false},
      {"the key repeated", R"("},"update_session":null})", false},
      {"a later record refused",
       R"("},"fastest":{"generation":1,"status":"x","completed":0,"total":0,"measurements":[{"x":1}]}})",
       false},
      {"trailing data", R"("}} {})", false},
      {"cut short", R"(","refresh_token":)", false},
      {"too deep after it", R"("},"x":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
  };
  for (const auto& c : cases) {
    const SecretText body = text_with_secret(head, c.after);
    FreedCopies copies;
    {
      auto r = parse_pipe_response(body.view());
      ASSERT_EQ(r.has_value(), c.valid) << c.what;
      if (r && std::string_view(c.what) == "read") {
        const auto& token = r->update_session->at("access_token").get_ref<const json::SecureString&>();
        EXPECT_EQ(std::string_view(token.data(), token.size()), kSecretView);
      }
    }
    EXPECT_EQ(copies.count(), 0) << c.what;
  }
}

TEST(SecretWipe, TheRequestWriterAndTheServiceReaderLeaveNoCopy) {
  using namespace service_protocol;
  const ServiceRequest requests[] = {
      UpdateSessionLogin{text_with_secret("  key ", " \xC3\xA9")},
      UpdateSessionRefresh{text_with_secret("", "")},
      StartThroughputTest{{"loc_AAAAAAAAAAAAAAAAAAAAAAAA", "loc_BBBBBBBBBBBBBBBBBBBBBBBB"},
                          text_with_secret("", ""),
                          text_with_secret("cred-", "-cred"),
                          1'900'000'000,
                          false},
      // A long text makes the buffer grow through several blocks, each wiped as it is let go.
      Connect{std::string(3000, 'l'), ConnectionMode::udp, std::nullopt, text_with_secret("", ""), {}, {}},
  };
  for (const auto& request : requests) {
    FreedCopies copies;
    {
      SecretText buffer;
      ASSERT_TRUE(serialize_request_envelope(RequestEnvelope{kProtocolVersion, request}, buffer));
      ASSERT_NE(buffer.view().find(kSecretView), std::string_view::npos);
      auto decoded = decode_request_frame(buffer.view());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->request, request);
      // A frame the service refuses after reading the secret.
      SecretText refused = buffer;
      refused.append(" x");
      EXPECT_FALSE(decode_request_frame(refused.view()));
    }
    EXPECT_EQ(copies.count(), 0) << op_name(request);
  }
}

TEST(SecretWipe, RefusedSecretTextIsWipedByTheGates) {
  using namespace service_protocol;
  FreedCopies copies;
  EXPECT_FALSE(parse_session_token(text_with_secret("", "x")));  // 44 characters
  EXPECT_FALSE(parse_session_token(SecretText(kSecretView.substr(0, 42))));
  EXPECT_FALSE(parse_account_key(text_with_secret("", "\t")));
  EXPECT_FALSE(parse_account_key(text_with_secret("", "\xC2\x85")));  // U+0085, a C1 control
  EXPECT_FALSE(parse_speed_credential(text_with_secret("", " ")));
  auto accepted = parse_session_token(text_with_secret("", ""));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->view(), kSecretView);
  accepted.reset();
  EXPECT_EQ(copies.count(), 0);
}

}  // namespace
}  // namespace vuvo::pipe_client
