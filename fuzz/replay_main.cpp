// Replays saved inputs through a fuzz target without libFuzzer: every file of every folder
// named on the command line (the seed corpus, the regression inputs), in name order, so that
// the normal test run keeps every input that ever found a fault.
//
// Usage: fuzz_<target>_replay FOLDER...
// Exit status: 0 when every input ran through; 2 on a usage or file error (an empty folder
// counts as one). A broken invariant
// aborts the process, as it does under libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only the targets that prepare something define it.
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr int kUsageError = 2;

bool read_input(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: %s FOLDER...\nRuns every file of each folder through the fuzz "
                     "target once.\n",
                     argv[0]);
        return argc < 2 ? kUsageError : 0;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    for (int arg = 1; arg < argc; ++arg) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        std::filesystem::directory_iterator entry(argv[arg], error);
        for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
            if (entry->is_regular_file(error)) {
                files.push_back(entry->path());
            }
        }
        if (error) {
            std::fprintf(stderr, "%s: can't read folder %s: %s\n", argv[0], argv[arg],
                         error.message().c_str());
            return kUsageError;
        }
        if (files.empty()) {
            std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[arg]);
            return kUsageError;
        }
        std::sort(files.begin(), files.end());
        std::vector<std::uint8_t> bytes;
        for (const auto& file : files) {
            if (!read_input(file, bytes)) {
                std::fprintf(stderr, "%s: can't read %s\n", argv[0], file.c_str());
                return kUsageError;
            }
            std::printf("replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        std::printf("%zu inputs from %s ran through\n", files.size(), argv[arg]);
    }
    return 0;
}
