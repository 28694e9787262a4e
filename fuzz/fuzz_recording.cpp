// Fuzzes the recording reader (cartemu --replay's input, a file from anyone): any bytes are
// read as a recording; whatever it accepts must write back to lines that read as the same
// recording, and whatever it refuses must be said in one line.
//
// Input: the recording's text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "recording/recording.h"

namespace cartflash::fuzz {
namespace {

void run(std::string_view text) {
    std::string error;
    const std::optional<recording::Recording> read = recording::read_recording(text, error);
    if (!read) {
        require(!error.empty() && error.find('\n') == std::string::npos,
                "a refused recording is said in one line");
        return;
    }
    std::string again = recording::header_line(read->header) + "\n";
    for (const recording::Operation& operation : read->operations) {
        again += recording::operation_line(operation) + "\n";
        recording::describe(operation);
    }
    if (read->exit_status) {
        again += recording::exit_line(*read->exit_status, read->exit_time_us) + "\n";
    }
    std::string second_error;
    const std::optional<recording::Recording> reread =
        recording::read_recording(again, second_error);
    require(reread.has_value(), "what the reader took reads again once written");
    require(reread->operations.size() == read->operations.size() &&
                reread->exit_status == read->exit_status,
            "a written recording keeps its operations and exit status");
    for (std::size_t i = 0; i < read->operations.size(); ++i) {
        require(recording::operation_line(reread->operations[i]) ==
                    recording::operation_line(read->operations[i]),
                "an operation is the same once written and read again");
    }
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cartflash::fuzz::run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
