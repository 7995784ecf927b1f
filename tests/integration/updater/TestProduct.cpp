// Stands in for the product the updater relaunches: records its whole argument vector
// (argument 0 included), one argument per line, into the file named by VELMORA_TEST_RECORD.
#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* record = std::getenv("VELMORA_TEST_RECORD");
    if (record == nullptr)
        return 2;
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\n';
    return out ? 0 : 3;
}
