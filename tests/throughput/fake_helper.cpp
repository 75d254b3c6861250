// A stand-in for the throughput helper that speaks its line protocol and misbehaves on request.
// It reads one input line from standard input (the bytes go to $VUVO_FAKE_HELPER_INPUT), appends its
// process id to $VUVO_FAKE_HELPER_PIDS, then runs the script in $VUVO_FAKE_HELPER_SCRIPT, one command
// per line:
//   progress PHASE     {"phase":PHASE,"status":"progress"}
//   print TEXT         TEXT and a line feed (TEXT may end in \r for a CRLF line)
//   long N             N bytes of 'x' and a line feed
//   sleep MS
//   hang               sleep until killed (the end of standard input is ignored)
//   fork_hang          start a grandchild that sleeps until killed (its pid goes to the pid file)
//   wait_stdin         wait for one more byte or the end of standard input
//   exit CODE          leave with CODE (the default end is exit 0)
//   crash              abort
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void append_pid(pid_t pid) {
  if (const char* path = std::getenv("VUVO_FAKE_HELPER_PIDS")) {
    std::ofstream out(path, std::ios::app);
    out << pid << "\n";
  }
}

void put_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    put_line(R"({"status":"failed","error":"invalid_arguments"})");
    return 0;
  }
  std::string input;
  char c = 0;
  while (input.size() < 32768 && ::read(0, &c, 1) == 1) {
    input.push_back(c);
    if (c == '\n') break;
  }
  if (const char* path = std::getenv("VUVO_FAKE_HELPER_INPUT")) {
    std::ofstream out(path, std::ios::binary);
    out << input;
  }
  append_pid(::getpid());

  const char* script_path = std::getenv("VUVO_FAKE_HELPER_SCRIPT");
  std::ifstream script(script_path ? script_path : "/dev/null");
  std::string command;
  while (std::getline(script, command)) {
    const auto space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : command.substr(space + 1);
    if (verb == "progress") {
      put_line(R"({"phase":")" + arg + R"(","status":"progress"})");
    } else if (verb == "print") {
      put_line(arg);
    } else if (verb == "long") {
      put_line(std::string(std::stoul(arg), 'x'));
    } else if (verb == "sleep") {
      ::usleep(static_cast<useconds_t>(std::stoul(arg) * 1000));
    } else if (verb == "hang") {
      for (;;) ::pause();
    } else if (verb == "fork_hang") {
      const pid_t child = ::fork();
      if (child == 0) {
        append_pid(::getpid());
        for (;;) ::pause();
      }
    } else if (verb == "wait_stdin") {
      (void)::read(0, &c, 1);
    } else if (verb == "exit") {
      return std::stoi(arg);
    } else if (verb == "crash") {
      std::abort();
    }
  }
  return 0;
}
