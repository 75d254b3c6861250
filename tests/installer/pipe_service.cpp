// A service for the installer's phase tests, run by the service manager emulation as
// ZezaRezEzurede: it reports running, serves the service's pipe and answers the update-stop request
// the way the file <service folder>/test-service-mode says (read at every request):
//   ack          {"version":1,"ok":true,"status":"update_guard_active"}
//   unprotected  {"version":1,"ok":true,"status":"update_unprotected"}
//   refuse       {"version":1,"ok":false,"error":"update_guard_unavailable"}
//   silent       reads the request and never answers
//   long         announces a reply of 8,193 bytes
//   handover     ends its process once it has read the request; a child keeps the connection and
//                answers ack once the file <folder>/handover-go exists (the service has been
//                started again with another process by then)
//   exit-at-1s   like ack, but the process ends one second after it started
// It honours Stop (reports stopped and ends). The folder is the one its program lies in.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "platform/system_root.h"

namespace {

std::string read_mode(const std::filesystem::path& folder) {
  std::ifstream in(folder / "test-service-mode");
  std::string mode;
  std::getline(in, mode);
  return mode.empty() ? "ack" : mode;
}

void send_frame(vuvo::platform::PipeConnection& c, std::string_view body, std::uint32_t announced) {
  std::array<std::uint8_t, 4> length{};
  for (int i = 0; i < 4; ++i)
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (8 * i));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  (void)c.write_all(length, deadline);
  (void)c.write_all(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), deadline);
  (void)c.flush(deadline);
}

}  // namespace

int main() {
  using namespace vuvo::platform;
  const auto root = system_root_from_environment();
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EmulatedServiceDispatcher dispatcher(root);
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  auto ran = dispatcher.run("ZezaRezEzurede", [&](std::vector<std::string>) {
    (void)dispatcher.register_control_handler("ZezaRezEzurede", [&](std::uint32_t control) -> std::uint32_t {
      if (control != kServiceControlStop) return kErrorCallNotImplemented;
      std::lock_guard lock(mutex);
      stop = true;
      cv.notify_all();
      return kNoError;
    });
    auto access = access_list_from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    auto server = PipeServer::create(root, R"(\\.\pipe\ZezaRezEzurede.v1)", access ? *access : AccessList{});
    ServiceStatus status;
    status.current_state = ServiceState::running;
    status.controls_accepted = kServiceAcceptStop;
    (void)dispatcher.set_status(status);
    if (read_mode(folder) == "exit-at-1s") {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::_exit(0);
      }).detach();
    }
    if (server) {
      std::thread([&] {
        for (;;) {
          auto client = server->accept_client();
          if (!client) continue;
          std::array<std::uint8_t, 4> length{};
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          if (!client->read_exact(length, deadline)) continue;
          const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) | (length[3] << 24);
          std::string body(n > 65536 ? 0 : n, '\0');
          if (!client->read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()),
                                  deadline))
            continue;
          const std::string mode = read_mode(folder);
          if (mode == "silent") {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            continue;
          }
          if (mode == "handover") {
            if (::fork() == 0) {
              for (int i = 0; i < 1000 && !std::filesystem::exists(folder / "handover-go"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              send_frame(*client, R"({"version":1,"ok":true,"status":"update_guard_active"})", 54);
              ::_exit(0);
            }
            ::_exit(0);
          }
          if (mode == "long") {
            send_frame(*client, std::string(8193, ' '), 8193);
            continue;
          }
          std::string reply = R"({"version":1,"ok":true,"status":"update_guard_active"})";
          if (mode == "unprotected") reply = R"({"version":1,"ok":true,"status":"update_unprotected"})";
          if (mode == "refuse") reply = R"({"version":1,"ok":false,"error":"update_guard_unavailable"})";
          send_frame(*client, reply, static_cast<std::uint32_t>(reply.size()));
        }
      }).detach();
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stop; });
    ServiceStatus stopped;
    (void)dispatcher.set_status(stopped);
  });
  return ran ? 0 : 2;
}
