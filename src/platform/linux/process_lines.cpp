// Line reading and tool runs over the process interface (no system calls of their own).
#include <algorithm>
#include <cstring>

#include "platform/process.h"
#include "support/secret.h"

namespace vuvo::platform {

// At least one byte, because a read into an empty buffer returns 0, which next takes for the end
// of the output.
LineReader::LineReader(OutputPipe& pipe, std::size_t buffer_bytes) : pipe_(pipe), buffer_(std::max<std::size_t>(buffer_bytes, 1)) {}

LineReader::~LineReader() {
  secure_wipe(buffer_.data(), buffer_.size());
  wipe_string(partial_);
}

// Collects pieces in partial_ across reads until a line feed comes; bytes after it stay between
// begin_ and end_ for the next call. Once finished_ is set, each call returns end.
LineReader::Line LineReader::next(std::size_t max_line_bytes, Deadline deadline) {
  auto take_partial = [this](Status status) {
    Line line{status, std::move(partial_)};
    partial_ = {};
    if (status == Status::line && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    return line;
  };
  for (;;) {
    if (finished_) return Line{Status::end, {}};
    if (begin_ < end_) {
      const auto* first = buffer_.data() + begin_;
      const auto* newline = static_cast<const std::uint8_t*>(std::memchr(first, '\n', end_ - begin_));
      const std::size_t piece = newline != nullptr ? static_cast<std::size_t>(newline - first) : end_ - begin_;
      // Counted with its line feed; without one yet, any more byte would already be too many.
      const std::size_t counted = partial_.size() + piece + 1;
      // With a limit of 5, "abcd" and its line feed pass (4 + 1), while "abcde" is refused even
      // before its line feed arrives.
      if (counted > max_line_bytes && (newline != nullptr || partial_.size() + piece >= max_line_bytes)) {
        finished_ = true;
        secure_wipe(buffer_.data(), buffer_.size());
        wipe_string(partial_);
        return Line{Status::too_long, {}};
      }
      partial_.append(reinterpret_cast<const char*>(first), piece);
      begin_ += piece;
      if (newline != nullptr) {
        ++begin_;
        return take_partial(Status::line);
      }
    }
    begin_ = end_ = 0;
    auto got = pipe_.read_some(buffer_, deadline);
    if (!got) {
      // partial_ is kept and finished_ stays unset, so a later call goes on with the same line.
      if (got.error().code == "timeout") return Line{Status::timeout, {}};
      finished_ = true;
      return Line{Status::error, {}};
    }
    if (*got == 0) {
      finished_ = true;
      // A last line without a line feed still counts as a line; the call after it returns end.
      if (!partial_.empty()) {
        Line line = take_partial(Status::line);
        return line;
      }
      return Line{Status::end, {}};
    }
    end_ = *got;
  }
}

// The tool's exit code is handed back as data, so a nonzero one is not an error here. Only
// standard output is piped, so one read loop is enough.
Result<ToolRun> run_tool(ProcessLauncher& launcher, ProcessSpec spec, Deadline deadline, std::size_t max_output,
                         Job* job) {
  spec.standard_input = StdStream::null;
  spec.standard_output = StdStream::piped;
  spec.standard_error = StdStream::null;
  auto process = launcher.start(spec, job);
  if (!process) return std::unexpected(process.error());
  ToolRun run;
  std::uint8_t chunk[4096];
  for (;;) {
    auto got = (*process)->standard_output()->read_some(chunk, deadline);
    if (!got) {
      (void)(*process)->terminate();
      (void)(*process)->wait(kNoDeadline);
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    // Output past the limit is read and dropped, so the tool does not block on a full pipe. With a
    // limit of 10000 and 8192 stored, a chunk of 4096 keeps 1808.
    const std::size_t keep = std::min(*got, max_output - std::min(max_output, run.standard_output.size()));
    run.standard_output.append(reinterpret_cast<const char*>(chunk), keep);
  }
  // End of output is not yet the end of the tool, which may close it and run on; the same deadline
  // covers both.
  auto code = (*process)->wait(deadline);
  if (!code) {
    (void)(*process)->terminate();
    (void)(*process)->wait(kNoDeadline);
    return std::unexpected(code.error());
  }
  run.exit_code = *code;
  return run;
}

}  // namespace vuvo::platform
