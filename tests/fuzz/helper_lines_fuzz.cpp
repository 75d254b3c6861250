// What the throughput helper prints, as the service's runner reads it: the line reader over the
// helper's output (delivered in pieces whose size the first byte sets), then each line's meaning.
// A result that passes the check carries only what the check builds.
#include <algorithm>

#include "bin/vuvo_service/throughput_service/helper_io.h"
#include "bin/vuvo_service/throughput_service/runner.h"
#include "fuzz/fuzz_target.h"
#include "platform/process.h"

using namespace vuvo;

namespace {

// The helper's standard output, served from memory a piece at a time, then its end.
class MemoryOutput final : public platform::OutputPipe {
 public:
  MemoryOutput(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer, platform::Deadline) override {
    const std::size_t n = std::min({piece_, buffer.size(), bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 255, in)) return 0;
  MemoryOutput output(in.rest, std::size_t{in.choice} + 1);
  platform::LineReader reader(output, throughput_service::kHelperReadBuffer);
  for (;;) {
    auto line = reader.next(throughput_service::kMaxHelperLine, platform::Deadline::max());
    using Status = platform::LineReader::Status;
    if (line.status != Status::line) {
      VUVO_FUZZ_REQUIRE(line.status == Status::end || line.status == Status::too_long);
      break;
    }
    VUVO_FUZZ_REQUIRE(line.text.size() < throughput_service::kMaxHelperLine);
    VUVO_FUZZ_REQUIRE(line.text.find('\n') == std::string::npos);
    auto read = throughput_service::read_helper_line(line.text);
    if (!read) {
      VUVO_FUZZ_REQUIRE(read.error().code == "invalid_helper_result");
      break;  // the runner kills the helper here
    }
    if (read->phase) VUVO_FUZZ_REQUIRE(throughput_service::accepted_helper_phase(*read->phase).has_value());
    if (read->result) VUVO_FUZZ_REQUIRE(read->result->is_object());
  }
  return 0;
}
