// Runs a fuzz target's function over every file of the folders (or files) named on the
// command line, without libFuzzer: the corpus and the kept reproducers become plain tests.
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    namespace fs = boost::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const fs::path argument(argv[i]);
        if (fs::is_directory(argument))
        {
            for (const auto& entry : fs::directory_iterator(argument))
            {
                if (fs::is_regular_file(entry.path()))
                    inputs.push_back(entry.path());
            }
        }
        else if (fs::is_regular_file(argument))
        {
            inputs.push_back(argument);
        }
    }
    // A target without inputs tests nothing; that is a mistake in the tree, not a pass.
    if (inputs.empty())
    {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& input : inputs)
    {
        std::ifstream file(input.string(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s (%zu bytes)\n", input.string().c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs passed\n", inputs.size());
    return 0;
}
