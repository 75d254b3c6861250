// vuvo-throughput-helper: one JSON line in, progress lines and one result line out, exit code 0.
// Closing standard input (or writing anything more to it) stops the run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measurement.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "support/json.h"
#include "support/secret.h"

#ifndef VUVO_SPEEDTEST_HOST
#error "VUVO_SPEEDTEST_HOST must name the speed-test host"
#endif

namespace {

using namespace vuvo;

constexpr std::size_t kInputLimit = 32 * 1024;
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kLineLimit = 24 * 1024;

constexpr std::string_view kInvalidArguments = "{\"status\":\"failed\",\"error\":\"invalid_arguments\"}\n";
constexpr std::string_view kInvalidInput = "{\"status\":\"failed\",\"error\":\"invalid_input\"}\n";

void write_out(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;  // a failed write is ignored: the exit code stays 0
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void end() { ::_exit(0); }

// Standard input through one 4,096-byte buffer, at most 32,768 bytes in all before the line feed.
class BufferedInput {
 public:
  // The line with its line feed, in secret storage; false when it could not be had.
  bool read_line(SecretBytes& line) {
    for (;;) {
      for (; pos_ < len_; ++pos_) {
        line.append(std::span(&buf_[pos_], 1));
        if (buf_[pos_] == '\n') {
          ++pos_;
          return true;
        }
      }
      if (total_ >= kInputLimit) return false;
      pos_ = 0;
      const std::size_t want = std::min(kReadBuffer, kInputLimit - total_);
      const auto n = ::read(STDIN_FILENO, buf_, want);
      if (n <= 0) {
        len_ = 0;
        return false;
      }
      len_ = static_cast<std::size_t>(n);
      total_ += len_;
    }
  }
  // One more byte (or the end of input, or an error): the watcher's only read.
  void wait_one_byte() {
    if (pos_ < len_) return;
    unsigned char b;
    while (::read(STDIN_FILENO, &b, 1) < 0 && errno == EINTR) {
    }
  }
  // The line's bytes in the buffer; what follows them stays for the watcher.
  void wipe_consumed() { secure_wipe(buf_, pos_); }

 private:
  unsigned char buf_[kReadBuffer]{};
  std::size_t pos_ = 0, len_ = 0, total_ = 0;
};

// Hands out the bytes of the input line and then reports the end of input: the decoder reads the
// line through it and nothing else.
class byteReader {
 public:
  explicit byteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::string_view rest() {
    const std::string_view out(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    bytes_ = {};
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

bool read_text(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_ref<const json::SecureString&>());
  return true;
}
bool read_secret(const json::Value& v, SecretText& out) {
  if (v.is_null()) return true;
  auto s = json::as_secret(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// Exactly the nine keys (letter case counts), each of its JSON type; null leaves a field empty.
bool decode(std::string_view text, measurement::Input& in) {
  auto doc = json::parse(text);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string_view k(it.key());
    const json::Value& v = it.value();
    bool good = false;
    if (k == "private_key")
      good = read_secret(v, in.private_key);
    else if (k == "public_key")
      good = read_text(v, in.public_key);
    else if (k == "preshared_key")
      good = read_secret(v, in.preshared_key);
    else if (k == "endpoint")
      good = read_text(v, in.endpoint);
    else if (k == "address")
      good = read_text(v, in.address);
    else if (k == "token")
      good = read_secret(v, in.token);
    else if (k == "dns") {
      good = v.is_null() || v.is_array();
      if (v.is_array()) {
        for (const auto& e : v) {
          std::string s;
          if (!e.is_string() || !read_text(e, s)) {
            good = false;
            break;
          }
          in.dns.push_back(std::move(s));
        }
      }
    } else if (k == "grant_expires_at") {
      if (v.is_null())
        good = true;
      else if (v.is_number_unsigned()) {
        good = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (good) in.grant_expires_at = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        in.grant_expires_at = v.get<std::int64_t>();
        good = true;
      }
    } else if (k == "deny_outer") {
      good = v.is_null() || v.is_boolean();
      if (v.is_boolean()) in.deny_outer = v.get<bool>();
    }
    if (!good) return false;
  }
  return true;
}

measurement::RunSettings run_settings() {
  measurement::RunSettings s{VUVO_SPEEDTEST_HOST, ""};
#ifdef VUVO_HELPER_TEST_SETTINGS
  // The test build only: the test's own speed-test host and certificate authority.
  if (const char* host = std::getenv("VUVO_TEST_SPEEDTEST_HOST")) s.speedtest_host = host;
  if (const char* ca = std::getenv("VUVO_TEST_SPEEDTEST_CA")) s.ca_file = ca;
#endif
  return s;
}

}  // namespace

int main(int argc, char**) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    write_out(kInvalidArguments);
    end();
  }
  static BufferedInput input;
  measurement::Input in;
  {
    SecretBytes line;
    if (!input.read_line(line) || line.size() > kLineLimit) {
      write_out(kInvalidInput);
      end();
    }
    byteReader reader(line.bytes());
    const bool decoded = decode(reader.rest(), in);
    line.clear();
    input.wipe_consumed();
    if (!decoded || in.deny_outer) {
      write_out(kInvalidInput);
      end();
    }
  }

  platform::SystemClock clock;
  platform::SystemRandom random;
  const measurement::Signal cancel(clock);
  std::thread([cancel] {
    input.wait_one_byte();
    cancel.cancel();
  }).detach();

  const auto progress = [](std::string_view phase) {
    write_out("{\"phase\":\"" + std::string(phase) + "\",\"status\":\"progress\"}\n");
  };
  const measurement::Result result = measurement::Run(cancel, progress, in, run_settings(), clock, random);
  in.clear();
  write_out(result.to_line() + "\n");
  cancel.cancel();
  // The watcher may still sit in read(): the process ends without waiting for it.
  end();
}
