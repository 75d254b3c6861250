/*
 * Carries the management conversation over a loopback TCP socket and finds out from /proc which
 * process holds the port. pick_management_port supplies a port, ProcPortOwnerTable confirms that
 * the started process has it, and connect_management then opens the connection, which owns its
 * descriptor and its line buffer. Reads and writes depend on set_timeouts to stay bounded. Once
 * the tunnel is up, read_openvpn_management runs the reading loop until it is stopped, fails or is
 * told to end.
 */
#include "openvpn_tunnel/management_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vuvo::openvpn_tunnel {
namespace {

constexpr std::size_t kMaxTableRows = 16'384;

struct TcpRow {
  std::uint32_t address = 0;  // as /proc prints it: the address bytes in memory order
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};

// The whole text must be hexadecimal: 1F90 gives 8080, while an empty field or trailing characters
// give nullopt.
std::optional<std::uint64_t> hex_field(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The IPv4 TCP sockets of the calling thread's namespace; nullopt when the table is unreadable or
// larger than we accept.
std::optional<std::vector<TcpRow>> read_tcp_table() {
  std::ifstream in("/proc/thread-self/net/tcp");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  std::vector<TcpRow> rows;
  while (std::getline(in, line)) {
    // An oversized table is given up as a whole rather than cut short, and the ownership test then
    // answers false.
    if (rows.size() >= kMaxTableRows) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = rest.find(' ');
      fields.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // The inode is the tenth column, so a shorter row cannot be used. Fields 1 and 9 are the only
    // ones read.
    if (fields.size() < 10) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto address = hex_field(local.substr(0, colon));
    auto port = hex_field(local.substr(colon + 1));
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (!address || !port || ec != std::errc()) continue;
    rows.push_back({static_cast<std::uint32_t>(*address), static_cast<std::uint16_t>(*port), inode});
  }
  return rows;
}

// Reads the links in the process's fd folder and keeps the socket inodes. If the folder cannot be
// opened, because the process has gone or access is denied, the set is empty and the process owns
// nothing.
std::set<std::uint64_t> socket_inodes_of(std::uint32_t pid) {
  std::set<std::uint64_t> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    std::array<char, 64> target{};
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    // Entries that are not links, such as . and .., fail here and are skipped.
    if (n <= 0) continue;
    std::string_view text(target.data(), static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    // Removes the 8 characters in front and the bracket behind: socket:[12345] has 14 characters,
    // so 5 are taken from position 8, giving 12345.
    text = text.substr(8, text.size() - 9);
    std::uint64_t inode = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), inode).ec == std::errc())
      inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace

// Joins two views of /proc: the TCP table gives the inode behind the loopback port, and the
// process's descriptors show whether it holds that inode. Whatever cannot be read leads to false,
// so the caller does not connect on doubt.
bool ProcPortOwnerTable::is_management_port_owned_by(std::uint32_t pid, std::uint16_t port) {
  auto rows = read_tcp_table();
  if (!rows || rows->empty()) return false;
  in_addr loopback{};
  ::inet_pton(AF_INET, "127.0.0.1", &loopback);
  std::set<std::uint64_t> inodes;
  bool looked = false;
  for (const TcpRow& row : *rows) {
    // Inode 0 means that no open descriptor stands behind the row, as with connections in
    // TIME_WAIT, so it can prove no owner.
    if (row.address != loopback.s_addr || row.port != port || row.inode == 0) continue;
    // The descriptors are listed only once a row matches, and once per call, as most looks come
    // before openvpn listens and need no listing.
    if (!looked) {
      inodes = socket_inodes_of(pid);
      looked = true;
    }
    if (inodes.contains(row.inode)) return true;
  }
  return false;
}

ManagementConnection::~ManagementConnection() { close(); }

// May be called repeatedly: setting fd_ to -1 keeps the destructor from closing a number that may
// by then belong to another descriptor. Unread lines are discarded too.
void ManagementConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lines_.clear();
}

Result<void> ManagementConnection::set_timeouts(std::chrono::milliseconds read,
                                                std::chrono::milliseconds write) {
  const auto to_timeval = [](std::chrono::milliseconds ms) {
    timeval tv{};
    // The span is split into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. A span
    // of zero would mean waiting without limit.
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
  };
  const timeval r = to_timeval(read);
  const timeval w = to_timeval(write);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0)
    return fail("management_failed", "socket time-outs");
  return ok();
}

// Gives a line, an empty value when none is complete yet, or an error. It makes at most one recv
// per call, so the caller regains control after each time-out; a part of a line stays in lines_
// for the next call.
Result<std::optional<SecretText>> ManagementConnection::read_line() {
  // A line that is already complete in the buffer is handed out without waiting.
  auto held = lines_.next_line();
  if (!held || *held) return held;
  SecretBytes chunk(kManagementReadChunk);
  // openvpn answers a command in several small writes on a socket with Nagle's algorithm on, so each
  // write after the first waits for our acknowledgement of the one before; a delayed one (about
  // 40 ms) would stall every step of the connect. Acknowledging at once is re-armed on every read,
  // as the kernel may fall back to delaying.
  const int quick = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
  const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
  if (n < 0) {
    // A time-out or a signal is no failure, only a turn without a line.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<SecretText>{};
    return fail("management_failed", "management read");
  }
  if (n == 0) return fail("process_exited", "management connection closed");
  lines_.feed(chunk.bytes().first(static_cast<std::size_t>(n)));
  return lines_.next_line();
}

Result<void> ManagementConnection::send(std::string_view bytes) {
  std::size_t done = 0;
  // The kernel may accept only part of the bytes, so the rest is sent from where it stopped.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // service. A write time-out is a failure, possibly after part of the data has gone.
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("management_failed", "management write");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<std::unique_ptr<ManagementConnection>> ManagementConnection::duplicate() const {
  // Both descriptors refer to the same socket, so the time-outs hold for the copy and closing one
  // leaves the other open. Lines already buffered stay with the original, as the copy is built
  // from the descriptor alone.
  const int copy = fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("management_failed", "duplicate management handle");
  return std::make_unique<ManagementConnection>(copy);
}

Result<std::uint16_t> pick_management_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("management_failed", "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still zero, which makes the kernel choose a free one; getsockname reads
  // back which. The socket is then closed so that openvpn can bind the port itself, which is why
  // the number is no reservation.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound || address.sin_port == 0) return fail("management_failed", "no loopback port");
  return ntohs(address.sin_port);
}

Result<std::unique_ptr<ManagementConnection>> connect_management(std::uint16_t port,
                                                                 std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("management_failed", "socket");
  // Takes ownership at once, so each early return below closes the descriptor.
  auto connection = std::make_unique<ManagementConnection>(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The socket is non-blocking, so a connect normally stops at EINPROGRESS and poll bounds the
  // wait. An immediate success skips the block.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail("management_failed", "connect");
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
      return fail("management_failed", "connect time-out");
    // Poll also wakes for a refused connection, so only SO_ERROR tells whether the connect
    // succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return fail("management_failed", "connect refused");
  }
  // Back to blocking: the time-outs of the socket bound every read and write from here.
  const int flags = ::fcntl(fd, F_GETFL);
  // Left non-blocking, recv would return at once with nothing and the callers' read loops would
  // spin.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail("management_failed", "socket mode");
  return connection;
}

void read_openvpn_management(ReaderContext context) {
  // The stop flag is seen only between reads, so stopping can take as long as one read time-out.
  while (!context.stop->load()) {
    auto line = context.connection->read_line();
    if (!line) break;
    if (!*line) continue;
    ReaderStep step = watch_running_tunnel((*line)->view(), context.credentials);
    // The flag is cleared before the answer is written, so others see the lost connection without
    // waiting for a slow write.
    if (step.clear_connected) context.connected->store(false);
    if (step.write && !context.connection->send(step.write->view())) break;
    if (step.end) break;
  }
  // Reached on every way out of the loop, so a tunnel without a reader is not shown as connected.
  // The credentials were needed only to answer repeated prompts and are cleared with the
  // connection.
  context.connected->store(false);
  context.connection->close();
  context.credentials.username.clear();
  context.credentials.password.clear();
}

}  // namespace vuvo::openvpn_tunnel
