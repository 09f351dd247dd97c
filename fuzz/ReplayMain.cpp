// Runs a fuzz target over the files of its corpus folders, without libFuzzer, so that the normal build
// replays every corpus as a test. A check that fails aborts the run; an empty corpus fails it too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/filesystem.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<boost::filesystem::path> replayInputsOf(const boost::filesystem::path& place)
{
    std::vector<boost::filesystem::path> inputs;
    if (boost::filesystem::is_directory(place)) {
        for (const auto& entry : boost::filesystem::directory_iterator(place))
            if (boost::filesystem::is_regular_file(entry.path()))
                inputs.push_back(entry.path());
    } else if (boost::filesystem::is_regular_file(place)) {
        inputs.push_back(place);
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

void replayOne(const boost::filesystem::path& input)
{
    std::ifstream file(input.string(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay %s (%zu bytes)\n", input.string().c_str(), bytes.size());
    // A copy of exactly the input's size, so that the sanitizers see a read past its end.
    std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    static std::uint8_t none = 0;
    LLVMFuzzerTestOneInput(exact.empty() ? &none : exact.data(), exact.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& input : replayInputsOf(argv[i])) {
            replayOne(input);
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no corpus files found\n");
        return 1;
    }
    std::fprintf(stderr, "replayed %zu inputs\n", replayed);
    return 0;
}
