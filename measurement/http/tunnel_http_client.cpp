/*
 * Speaks HTTP/1.1 over TLS on a TCP connection of the tunnel's own stack, with OpenSSL driven
 * through a custom BIO instead of a socket. A get takes the kept idle connection or dials a new
 * one, writes the request, parses the headers and returns a body that reads on from the same
 * connection. That connection has one owner at a time: the client while idle, then the exchange,
 * then the body reader, which hands it back after a complete body and resets it otherwise. A body
 * must be read while its client still exists.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http/http_client.h"
#include "netstack/netstack.h"

namespace vuvo::measurement {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return v;
  }
  return std::nullopt;
}

Result<void> check_dial_target(std::string_view host, std::string_view port,
                               const TunnelClientSettings& settings) {
  if (host != settings.host || port != "443") return fail("target_rejected");
  return ok();
}

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

// One TLS connection over one TCP connection of the stack. The BIO reads and writes block on the
// connection under the signal and the time limit of the operation in progress.
struct Connection {
  std::unique_ptr<TcpConnection> tcp;
  SSL* ssl = nullptr;
  // Borrowed for the operation in progress: it must be set anew before each SSL call, since the
  // signal of an earlier request may be gone.
  const Signal* signal = nullptr;
  std::optional<Signal::TimePoint> until;
  std::string error;                  // why the last BIO operation failed
  std::vector<std::uint8_t> pending;  // bytes read past the headers
  bool reusable = false;

  // Frees the BIO along with the SSL object, while tcp, a member, is destroyed only after this
  // body.
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel tcp");
      BIO_meth_set_write(b, [](BIO* bio, const char* data, int n) -> int {
        auto* c = static_cast<Connection*>(BIO_get_data(bio));
        auto w = c->tcp->write({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)},
                               *c->signal);
        if (!w) {
          // OpenSSL only sees -1, with no retry flag, and treats it as a failed operation; the
          // code kept here is how callers still learn the reason, such as a cancel.
          c->error = w.error().code;
          return -1;
        }
        return n;
      });
      BIO_meth_set_read(b, [](BIO* bio, char* data, int n) -> int {
        auto* c = static_cast<Connection*>(BIO_get_data(bio));
        auto r = c->tcp->read({reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(n)},
                              *c->signal, c->until);
        if (!r) {
          c->error = r.error().code;
          return -1;
        }
        return static_cast<int>(*r);
      });
      // The handshake flushes its output and fails unless that reports success, though nothing is
      // buffered here.
      BIO_meth_set_ctrl(b, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      BIO_meth_set_create(b, [](BIO* bio) -> int {
        BIO_set_init(bio, 1);
        return 1;
      });
      return b;
    }();
    return m;
  }

  // SSL_read of up to n bytes: >0 bytes, 0 on a clean close, an error otherwise.
  vuvo::Result<std::size_t> read(std::uint8_t* into, std::size_t n, const Signal& s,
                                 std::optional<Signal::TimePoint> u) {
    signal = &s;
    until = u;
    error.clear();
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl, into, n, &got);
    if (r == 1) return got;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // The error queue belongs to the thread, and entries left in it would mislead the next
    // SSL_get_error.
    ERR_clear_error();
    if (!error.empty()) return fail(error);
    // A TCP close without TLS's own close alert.
    return fail("connection_closed");
  }
};

class BodyReader;

class TunnelHttpClient final : public HttpClient {
 public:
  TunnelHttpClient(Netstack& stack, TunnelClientSettings settings, ConnectionTimings timings)
      : stack_(stack), settings_(std::move(settings)), timings_(std::move(timings)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (settings_.ca_file.empty())
      SSL_CTX_set_default_verify_paths(ctx_);
    else
      SSL_CTX_load_verify_locations(ctx_, settings_.ca_file.c_str(), nullptr);
    // ALPN's wire form puts a length byte before each name, here 8; the literal's closing zero is
    // left off the size.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Reading ahead lets one read of the stack's socket carry several TLS records.
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
  }
  ~TunnelHttpClient() override {
    idle_.reset();
    SSL_CTX_free(ctx_);
  }

  vuvo::Result<HttpResponse> get(const HttpRequest& request, const Signal& signal) override;
  void close_idle_connections() override { idle_.reset(); }
  // Keeps one connection at most: a newer one destroys the one held, and one not marked reusable
  // is destroyed on return.
  void give_back(std::unique_ptr<Connection> c) {
    if (c && c->reusable) idle_ = std::move(c);
  }

 private:
  vuvo::Result<std::unique_ptr<Connection>> dial(const Signal& signal);
  vuvo::Result<HttpResponse> exchange(std::unique_ptr<Connection> c, const HttpRequest& request,
                                      const Signal& signal);

  Netstack& stack_;
  TunnelClientSettings settings_;
  ConnectionTimings timings_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<Connection> idle_;
};

class BodyReader final : public HttpBody {
 public:
  BodyReader(TunnelHttpClient& client, std::unique_ptr<Connection> c, std::optional<std::int64_t> length,
             bool chunked, bool keep_alive)
      : client_(client), c_(std::move(c)), remaining_(length), chunked_(chunked), keep_alive_(keep_alive) {}
  ~BodyReader() override { close(); }

  // Returns 0 again and again after a complete body, but "closed" after a failure or an early
  // close. The buffer must have room, because 0 stands for the end.
  vuvo::Result<std::size_t> read(std::span<std::uint8_t> into, const Signal& signal) override {
    if (!c_) return done_ ? vuvo::Result<std::size_t>(0) : fail("closed");
    if (done_) return 0;
    if (chunked_) return read_chunked(into, signal);
    std::size_t want = into.size();
    if (remaining_)
      want = static_cast<std::size_t>(std::min<std::int64_t>(*remaining_, static_cast<std::int64_t>(want)));
    if (remaining_ && want == 0) return finish();
    auto got = raw(into.data(), want, signal);
    if (!got) return got;
    if (*got == 0) {
      if (remaining_) return broke("incomplete_response");
      // A body delimited by the close of the connection ends cleanly here.
      keep_alive_ = false;
      return finish();
    }
    if (remaining_) *remaining_ -= static_cast<std::int64_t>(*got);
    if (remaining_ && *remaining_ == 0) {
      // The connection goes back with the last byte, before the caller has seen the 0 that the
      // next read returns.
      done_ = true;
      hand_back();
    }
    return *got;
  }

  // A repeated call does nothing, and after a complete body c_ is already empty, so the destructor
  // may always call it.
  void close() override {
    // A body left unread leaves the connection mid-response: it cannot carry another request, and the
    // host is told to stop sending.
    if (c_ && !done_) c_->tcp->reset();
    c_.reset();
  }

 private:
  // Serves bytes that came along with the headers first, and returns them alone even if more would
  // fit. Beyond those, only the signal limits the wait. A TCP close without TLS's close alert
  // counts as a cut-off body, even where the close marks the end.
  vuvo::Result<std::size_t> raw(std::uint8_t* into, std::size_t n, const Signal& signal) {
    if (!c_->pending.empty()) {
      const std::size_t k = std::min(n, c_->pending.size());
      std::memcpy(into, c_->pending.data(), k);
      c_->pending.erase(c_->pending.begin(), c_->pending.begin() + static_cast<std::ptrdiff_t>(k));
      return k;
    }
    auto r = c_->read(into, n, signal, std::nullopt);
    if (!r) {
      if (r.error().code == "connection_closed") return broke("incomplete_response");
      return broke(r.error().code);
    }
    return r;
  }
  // Drops the connection so that it can never become idle again in the middle of a response.
  vuvo::Result<std::size_t> broke(std::string code) {
    if (c_) c_->tcp->reset();
    c_.reset();
    return fail(std::move(code));
  }
  vuvo::Result<std::size_t> finish() {
    done_ = true;
    hand_back();
    return 0;
  }
  void hand_back() {
    if (c_) c_->reusable = keep_alive_;
    client_.give_back(std::move(c_));
  }
  // One byte at a time for the chunk framing lines (short), bulk for the data.
  vuvo::Result<bool> read_line(std::string& line, const Signal& signal) {
    line.clear();
    for (;;) {
      std::uint8_t b;
      auto r = raw(&b, 1, signal);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return false;
      if (b == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.push_back(static_cast<char>(b));
      if (line.size() > 4096) return false;
    }
  }
  // For "5\r\nhello\r\n0\r\n\r\n" and a large enough buffer, the first call reads the size line
  // and returns up to five bytes. Once those are out, the next call takes the line end after the
  // data, reads size 0, skips trailers to the empty line and reports the end.
  vuvo::Result<std::size_t> read_chunked(std::span<std::uint8_t> into, const Signal& signal) {
    std::string line;
    if (chunk_left_ == 0) {
      if (in_chunk_) {  // the CRLF after a chunk's data
        auto l = read_line(line, signal);
        if (!l) return std::unexpected(l.error());
        if (!*l || !line.empty()) return broke("incomplete_response");
      }
      auto l = read_line(line, signal);
      if (!l) return std::unexpected(l.error());
      if (!*l) return broke("incomplete_response");
      // An extension after a semicolon is ignored, and the rest must be hexadecimal to its last
      // character: "1a;x=y" means 26 bytes, while "1a " or an empty size breaks the body.
      const auto semi = line.find(';');
      const std::string size_text = line.substr(0, semi);
      std::uint64_t size = 0;
      auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (ec != std::errc() || p != size_text.data() + size_text.size()) return broke("incomplete_response");
      if (size == 0) {
        for (;;) {  // trailers up to the empty line
          auto t = read_line(line, signal);
          if (!t) return std::unexpected(t.error());
          if (!*t) return broke("incomplete_response");
          if (line.empty()) break;
        }
        return finish();
      }
      chunk_left_ = size;
      in_chunk_ = true;
    }
    // One call stays within one chunk: a chunk of 40,000 bytes read into a buffer of 32,768 takes
    // at least two calls.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, into.size()));
    auto got = raw(into.data(), want, signal);
    if (!got) return got;
    if (*got == 0) return broke("incomplete_response");
    chunk_left_ -= *got;
    return *got;
  }

  TunnelHttpClient& client_;
  std::unique_ptr<Connection> c_;
  std::optional<std::int64_t> remaining_;
  bool chunked_;
  bool keep_alive_;
  bool done_ = false;
  std::uint64_t chunk_left_ = 0;
  bool in_chunk_ = false;
};

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

Result<std::unique_ptr<Connection>> TunnelHttpClient::dial(const Signal& signal) {
  // A configured port other than 443 fails here, before any lookup.
  if (auto t = check_dial_target(settings_.host, settings_.port, settings_); !t)
    return std::unexpected(t.error());
  const auto lookup_start = Clock::now();
  auto addresses = stack_.lookup(settings_.host, signal);
  if (timings_.lookup) timings_.lookup(Clock::now() - lookup_start);
  if (!addresses) return std::unexpected(addresses.error());
  std::unique_ptr<TcpConnection> tcp;
  for (const Ipv4 a : *addresses) {
    const auto tcp_start = Clock::now();
    auto c = stack_.connect(a, 443, signal, settings_.connect_timeout);
    if (timings_.tcp) timings_.tcp(Clock::now() - tcp_start);
    if (c) {
      tcp = std::move(*c);
      break;
    }
    // Without this, a cancelled dial would go on through the remaining addresses and end as a
    // plain dial failure.
    if (signal.ended()) return fail("cancelled");
  }
  if (!tcp) return fail("tunnel_dial_failed");

  auto c = std::make_unique<Connection>();
  c->tcp = std::move(tcp);
  c->ssl = SSL_new(ctx_);
  BIO* bio = BIO_new(Connection::method());
  // The BIO keeps a plain pointer, so the Connection must stay at this address; moving only the
  // unique_ptr is fine. SSL_set_bio then hands the BIO to the SSL object.
  BIO_set_data(bio, c.get());
  SSL_set_bio(c->ssl, bio, bio);
  SSL_set_tlsext_host_name(c->ssl, settings_.host.c_str());
  // Peer verification alone accepts a valid certificate for any name; this ties it to the host.
  // The call above sends the name to the server.
  SSL_set1_host(c->ssl, settings_.host.c_str());
  SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The handshake calls the BIO directly, not through Connection::read, so both limits are set by
  // hand. The time limit reaches only the BIO's reads.
  c->signal = &signal;
  c->until = Clock::now() + settings_.tls_timeout;
  const auto tls_start = Clock::now();
  const int r = SSL_connect(c->ssl);
  if (timings_.tls) timings_.tls(Clock::now() - tls_start);
  if (r != 1) {
    ERR_clear_error();
    return fail(c->error.empty() ? "tls_failed" : c->error);
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(c->ssl, &proto, &proto_len);
  // A server that selects no protocol is accepted, since HTTP/1.1 is what gets spoken anyway.
  if (proto_len != 0 && std::string_view(reinterpret_cast<const char*>(proto), proto_len) != "http/1.1")
    return fail("tls_failed", "unexpected application protocol");
  return c;
}

Result<HttpResponse> TunnelHttpClient::get(const HttpRequest& request, const Signal& signal) {
  // Taking the connection out leaves idle_ empty, so a failed exchange destroys it rather than
  // keeping it. Only a connection that gave no response byte at all leads to the second try; on a
  // fresh one the same outcome becomes "connection_closed", so callers of get never see
  // "stale_connection".
  std::unique_ptr<Connection> c = std::move(idle_);
  if (c) {
    // An idle connection the server closed meanwhile fails on first use; one fresh dial follows.
    auto r = exchange(std::move(c), request, signal);
    if (r || r.error().code != "stale_connection") return r;
  }
  auto fresh = dial(signal);
  if (!fresh) return std::unexpected(fresh.error());
  auto r = exchange(std::move(*fresh), request, signal);
  if (!r && r.error().code == "stale_connection") return fail("connection_closed");
  return r;
}

Result<HttpResponse> TunnelHttpClient::exchange(std::unique_ptr<Connection> c, const HttpRequest& request,
                                                const Signal& signal) {
  SecretText text;
  text.append("GET ");
  text.append(request.path);
  text.append(" HTTP/1.1\r\nHost: ");
  text.append(settings_.host);
  text.append("\r\n");
  for (const auto& [name, value] : request.headers) {
    text.append(name);
    text.append(": ");
    text.append(value.view());
    text.append("\r\n");
  }
  text.append("\r\n");
  c->signal = &signal;
  c->until = std::nullopt;
  std::size_t written = 0;
  if (SSL_write_ex(c->ssl, text.data(), text.size(), &written) != 1) {
    ERR_clear_error();
    return fail(c->error.empty() ? "stale_connection" : c->error);
  }

  // Headers within the response header time limit.
  const auto until = Clock::now() + settings_.header_timeout;
  std::vector<std::uint8_t> buf;
  std::size_t end = std::string::npos;
  bool first = true;
  // The time limit is one fixed moment for all reads, not renewed by each. The whole buffer is
  // searched every round, so an empty line split over two reads is still found.
  while (end == std::string::npos) {
    std::array<std::uint8_t, 4096> chunk{};
    auto r = c->read(chunk.data(), chunk.size(), signal, until);
    if (!r || *r == 0) {
      // Nothing received at all means the connection was closed before answering, which get may
      // retry; after the first bytes it is an ordinary failure.
      if (first && (!r ? r.error().code == "connection_closed" : true)) return fail("stale_connection");
      return fail(r ? "connection_closed" : r.error().code);
    }
    first = false;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
    const std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
    end = view.find("\r\n\r\n");
    if (end == std::string::npos && buf.size() > kHeaderLimit) return fail("invalid_response_headers");
  }
  const std::string head(reinterpret_cast<const char*>(buf.data()), end);
  // A read can bring the start of the body too; raw serves these bytes before touching the
  // connection.
  c->pending.assign(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());

  HttpResponse response;
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0 || status_line[8] != ' ')
    return fail("invalid_response_headers");
  response.protocol = status_line.substr(0, 8);
  int status = 0;
  // Characters 9 to 11 must all belong to the number; the lower bound turns away "099" and "-12",
  // which also parse.
  auto [sp, sec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
  if (sec != std::errc() || sp != status_line.data() + 12 || status < 100)
    return fail("invalid_response_headers");
  response.status = status;
  // pos stands on the line break before the next header; the last line has none after it, so npos
  // ends the loop.
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail("invalid_response_headers");
    response.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
  bool chunked = false;
  if (auto te = response.header("Transfer-Encoding")) {
    if (lower(*te) != "chunked") return fail("invalid_response_headers");
    chunked = true;
  }
  for (const auto& [k, v] : response.headers) {
    // Chunked framing wins: the length is then neither parsed nor stored.
    if (lower(k) != "content-length" || chunked) continue;
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 0) return fail("invalid_response_headers");
    // A repeated equal length is accepted, but two different ones would leave the body's end
    // undecided.
    if (response.content_length && *response.content_length != n) return fail("invalid_response_headers");
    response.content_length = n;
  }
  const bool keep_alive =
      !(response.header("Connection") && lower(*response.header("Connection")) == "close");
  if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      response.header("Location"))
    return fail("redirect_rejected");
  std::optional<std::int64_t> length = response.content_length;
  // These statuses carry no body whatever their headers say; a length of 0 also switches chunked
  // reading off, so the first read finishes at once.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) length = 0;
  response.body =
      std::make_unique<BodyReader>(*this, std::move(c), length, chunked && length != 0, keep_alive);
  return response;
}

}  // namespace

std::unique_ptr<HttpClient> make_tunnel_http_client(Netstack& stack, TunnelClientSettings settings,
                                                    ConnectionTimings timings) {
  return std::make_unique<TunnelHttpClient>(stack, std::move(settings), std::move(timings));
}

}  // namespace vuvo::measurement
