/*
 * Sends HTTPS requests with libcurl and turns each outcome into a response or a named error. The
 * connector checks the settings and initialises curl before it hands out a client, and the client
 * checks each request before any of it reaches curl. A request then runs on a new handle, or on
 * one kept handle behind a mutex when connections are reused. While curl runs, the header and body
 * callbacks fill a shared Transfer, whose flags say why a transfer stopped. After the run those
 * flags are read before curl's own result code.
 */
#include "platform/https.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/adapter_names.h"

namespace vuvo::platform {
namespace {

// Accepts IPv4 or IPv6 text; the 16-byte buffer holds the larger of the two, and only the parse
// result matters.
bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_ipv6_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Host names only: anything else could smuggle a port or a second address into the pin entry.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// A line break in a value would end the header line early and start another, and a zero byte would
// cut the C string handed to curl. Empty text passes.
bool is_header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail the
  // comparison, but as unsigned they pass. Spaces and control characters are refused because a
  // space ends the path in the request line.
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text, so it lives no longer than that text. Line ends are
// stripped only at the back, which turns the blank line that ends a header block into an empty
// view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called by curl for every socket it opens; a socket that cannot be bound to the interface is not
// used, so the request fails instead of leaving by another way.
int bind_to_device(void* interface_name, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto& name = *static_cast<const std::string*>(interface_name);
  // The length counts the terminating zero as well.
  return ::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) == 0
             ? CURL_SOCKOPT_OK
             : CURL_SOCKOPT_ERROR;
}

// A header list whose entries are wiped before curl frees them (one of them carries the token).
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    // Wiping goes by strlen, so it must come before the free, while each node and its text still
    // exist.
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      secure_wipe(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list_);
  }
  bool add(const char* line) {
    // curl copies the line, so callers may pass temporaries. On failure it returns null and leaves
    // the old list alone; list_ still owns that list and the destructor frees it.
    curl_slist* next = curl_slist_append(list_, line);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// State for one request, shared by perform() and the two callbacks through curl's user pointer.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t cap = 0;
  HttpsResponse response;
  bool headers_done = false;
  bool too_large = false;         // a 2xx answer went beyond the cap
  bool stopped_reading = false;   // a non-2xx body went beyond the cap and we stopped
  bool success() const { return response.status >= 200 && response.status <= 299; }
};

// curl calls this once per header line, status line and closing blank line included. Returning
// anything but n makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer came before, start over.
    t->response.headers.clear();
    t->response.content_length.reset();
    return n;
  }
  const std::string_view body = trim(line);
  if (body.empty()) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // The blank line closed an interim answer, so headers_done stays false and the final status
    // line is still awaited.
    if (status >= 100 && status < 200) return n;
    // The status must be stored before success() is asked below, since success() reads it.
    t->response.status = static_cast<int>(status);
    t->headers_done = true;
    curl_off_t declared = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0) t->response.content_length = static_cast<std::uint64_t>(declared);
    // Only a 2xx answer is refused on its declared length. An error answer goes on to on_body,
    // which keeps as much as fits.
    if (t->success() && t->response.content_length && *t->response.content_length > t->cap) {
      t->too_large = true;
      return 0;  // stop before the body
    }
    return n;
  }
  const std::size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case for lookup, so "Content-Type: text/html" becomes
    // "content-type" and "text/html". Repeated headers stay separate entries, and a line without a
    // colon is dropped.
    t->response.headers.push_back(
        HttpHeader{lower(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Cannot underflow, because the body never grows past the cap. With a cap of 10 and 8 bytes
  // held, room is 2: a 5-byte chunk fails a 2xx answer, while an error answer keeps 2 of the bytes
  // and stops.
  const std::size_t room = t->cap - t->response.body.size();
  if (n > room) {
    if (t->success()) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(std::span(reinterpret_cast<const std::uint8_t*>(data), room));
    t->stopped_reading = true;
    return 0;
  }
  t->response.body.append(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
  return n;
}

struct EasyHandle {
  CURL* handle = nullptr;
  EasyHandle() : handle(curl_easy_init()) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(HttpsClientSettings settings) : settings_(std::move(settings)) {}

  Result<HttpsResponse> send(const HttpsRequest& request) override {
    if (request.method != "GET" && request.method != "POST" && request.method != "PUT" &&
        request.method != "DELETE") {
      return fail("invalid_request", "method");
    }
    if (!is_request_path(request.path)) return fail("invalid_request", "path");
    for (const HttpHeader& h : request.headers) {
      if (!is_header_name(h.name) || !is_header_safe(h.value)) return fail("invalid_request", "header");
    }
    if (!is_header_safe(request.content_type)) return fail("invalid_request", "content type");
    if (request.bearer_token != nullptr && !is_header_safe(request.bearer_token->view())) {
      return fail("invalid_request", "bearer token holds a line break");
    }

    if (!settings_.reuse_connections) {
      // A handle of its own for each request: nothing carries over, and requests run side by side.
      EasyHandle fresh;
      if (fresh.handle == nullptr) return fail("send_failed", "curl_easy_init failed");
      return perform(fresh.handle, request);
    }
    // The kept handle serves one request at a time, so other callers wait here for the whole
    // transfer.
    std::lock_guard lock(mutex_);
    // Reset keeps the open connections and the pinned name, so a second request reuses them.
    curl_easy_reset(kept_.handle);
    return perform(kept_.handle, request);
  }

  // Without reuse the kept handle is never touched, so its failed creation doesn't matter.
  bool usable() const { return settings_.reuse_connections ? kept_.handle != nullptr : true; }

 private:
  // Expects a request that send() has already checked and, for the kept handle, the mutex held.
  // Both lists must outlive curl_easy_perform, since curl stores only their pointers.
  Result<HttpsResponse> perform(CURL* handle_, const HttpsRequest& request) {
    HeaderList headers;
    HeaderList pin;
    bool built = true;
    for (const HttpHeader& h : request.headers) built &= headers.add((h.name + ": " + h.value).c_str());
    if (request.body != nullptr && !request.content_type.empty()) {
      built &= headers.add(("Content-Type: " + request.content_type).c_str());
    } else if (request.method != "GET") {
      built &= headers.add("Content-Type:");  // curl would otherwise claim a form body
    }
    // A name with nothing after the colon tells curl to leave that header out; here it avoids the
    // wait for a 100 Continue answer.
    built &= headers.add("Expect:");
    built &= headers.add("Accept:");  // curl's own "Accept: */*" is a default header we do not send
    if (request.bearer_token != nullptr) {
      // The token line is built in a SecretText rather than a plain string, and the zero is added
      // by hand because add() takes a C string.
      SecretText line("Authorization: Bearer ");
      line.append(request.bearer_token->view());
      line.push_back('\0');
      built &= headers.add(line.data());
    }
    if (settings_.pinned_address) {
      // The entry has the form host:port:address, so an IPv6 address needs brackets to keep its
      // colons apart, as in example.com:443:[::1]. The URL keeps the host name, so the certificate
      // is still checked against that name.
      const std::string address =
          is_ipv6_literal(*settings_.pinned_address) ? "[" + *settings_.pinned_address + "]"
                                                     : *settings_.pinned_address;
      built &= pin.add((settings_.host + ":" + std::to_string(settings_.port) + ":" + address).c_str());
    }
    if (!built) return fail("send_failed", "out of memory");

    Transfer transfer;
    transfer.handle = handle_;
    transfer.cap = request.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    const std::string url = "https://" + settings_.host + ":" + std::to_string(settings_.port) + request.path;
    long timeout_ms = static_cast<long>(settings_.total_timeout.count());
    // A request can shorten the client's limit but not extend it. With a total of 30000 ms, a
    // request limit of 5000 and a connect limit of 10000, both values end up as 5000.
    if (request.timeout) timeout_ms = std::min(timeout_ms, static_cast<long>(request.timeout->count()));
    const long connect_ms = std::min(timeout_ms, static_cast<long>(settings_.connect_timeout.count()));

    CURLcode set = CURLE_OK;
    // After the first failure the remaining options are skipped, so one check at the end covers
    // them all and reports the first error.
    auto opt = [&](CURLoption option, auto value) {
      if (set == CURLE_OK) set = curl_easy_setopt(handle_, option, value);
    };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_ERRORBUFFER, error_text);
    // Keeps curl from using signals for timeouts, which matters when requests run on several
    // threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_PROTOCOLS_STR, "https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A 3xx answer is returned to the caller like any other status, and the request isn't repeated
    // at the new location.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_MAXREDIRS, 0L);
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOPROXY, "*");
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // This value sets the minimum, so newer TLS versions can still be negotiated.
    opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) {
      // Only the named authorities: the system's folder of roots is not consulted as well.
      opt(CURLOPT_CAINFO, settings_.ca_file.c_str());
      opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (pin.get() != nullptr) opt(CURLOPT_RESOLVE, pin.get());
    std::string interface_name;
    if (settings_.local_address) {
      // The "host!" prefix makes curl take the text as an address and not as an interface name.
      interface_name = "host!" + *settings_.local_address;
      opt(CURLOPT_INTERFACE, interface_name.c_str());
    }
    // The device binding is made on the socket itself, so that it holds together with the local
    // address above (curl's own option takes one of the two only).
    if (settings_.interface_name) {
      opt(CURLOPT_SOCKOPTFUNCTION, &bind_to_device);
      // Points into settings_, which lives as long as the client and so outlasts the transfer.
      opt(CURLOPT_SOCKOPTDATA, static_cast<void*>(&*settings_.interface_name));
    }
    if (!settings_.reuse_connections) {
      opt(CURLOPT_FORBID_REUSE, 1L);
      opt(CURLOPT_FRESH_CONNECT, 1L);
    }
    opt(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    opt(CURLOPT_TIMEOUT_MS, timeout_ms);
    opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, &transfer);
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, &transfer);
    if (request.method == "POST" || request.method == "PUT") {
      opt(CURLOPT_POST, 1L);
      // PUT carries its body the same way; only the method word differs.
      if (request.method == "PUT") opt(CURLOPT_CUSTOMREQUEST, "PUT");
      // Sent straight from the caller's secret buffer; curl is not asked to copy it.
      static const char empty[] = "";
      opt(CURLOPT_POSTFIELDS, request.body != nullptr ? request.body->data() : empty);
      // The explicit size lets a body contain zero bytes; curl would otherwise measure it with
      // strlen.
      opt(CURLOPT_POSTFIELDSIZE_LARGE,
          static_cast<curl_off_t>(request.body != nullptr ? request.body->size() : 0));
    } else {
      opt(CURLOPT_HTTPGET, 1L);
      // DELETE goes without a body, as a GET does; only the method word differs.
      if (request.method == "DELETE") opt(CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (set != CURLE_OK) return fail("send_failed", curl_easy_strerror(set));

    const CURLcode rc = curl_easy_perform(handle_);
    // The pin and the header list go out of scope with this call; curl must not keep pointers.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

    // Both flags come before rc, because a callback that returns 0 makes curl report a write error
    // that would hide the real reason.
    if (transfer.too_large) return fail("response_too_large", "answer body above the cap");
    if (transfer.stopped_reading) {
      transfer.response.body_complete = false;
      return std::move(transfer.response);
    }
    if (rc != CURLE_OK) {
      const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
      // Without complete headers there is no status to return. A 2xx answer cut off later is an
      // error, while a cut-off 404, say, is still returned, marked incomplete.
      if (!transfer.headers_done) return fail("send_failed", detail);
      if (transfer.success()) return fail("read_failed", detail);
      transfer.response.body_complete = false;
    }
    // The explicit move is needed because a member of a local object isn't moved automatically on
    // return.
    return std::move(transfer.response);
  }

  // Guards kept_ during a request; settings_ isn't changed after construction.
  std::mutex mutex_;
  HttpsClientSettings settings_;
  EasyHandle kept_;  // used only when connections are reused
};

class CurlConnector final : public HttpsConnector {
 public:
  Result<std::unique_ptr<HttpsClient>> open(const HttpsClientSettings& settings) override {
    // The host goes into both the URL and the pin entry, so it is checked once here for each
    // client.
    if (!is_host_name(settings.host)) return fail("https_unavailable", "host is not a host name");
    if (settings.port == 0) return fail("https_unavailable", "port 0");
    if (settings.pinned_address && !is_ip_literal(*settings.pinned_address)) {
      return fail("https_unavailable", "pinned address is not an IP literal");
    }
    if (settings.local_address && !is_ip_literal(*settings.local_address)) {
      return fail("https_unavailable", "local address is not an IP literal");
    }
    if (settings.interface_name && !is_linux_interface_name(*settings.interface_name)) {
      return fail("https_unavailable", "interface name is not a usable name");
    }
    // Zero must not get through: curl reads a total timeout of 0 as no limit at all.
    if (settings.total_timeout.count() <= 0 || settings.connect_timeout.count() <= 0) {
      return fail("https_unavailable", "time limits must be positive");
    }
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // Runs once per process even when several threads open clients. The result is kept, so a
    // failed start is reported to each later call and not retried.
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return fail("https_unavailable", curl_easy_strerror(init));
    auto client = std::make_unique<CurlClient>(settings);
    if (!client->usable()) return fail("https_unavailable", "curl_easy_init failed");
    return std::unique_ptr<HttpsClient>(std::move(client));
  }
};

}  // namespace

std::unique_ptr<HttpsConnector> make_https_connector() { return std::make_unique<CurlConnector>(); }

}  // namespace vuvo::platform
