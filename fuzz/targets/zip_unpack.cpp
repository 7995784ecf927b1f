// A downloaded zip installer: UnpackArchive creates nothing outside the destination, no link
// that leads out of it, and leaves the destination as it was when it fails. The destination lies a
// few folders deep in a private directory, so that ".." entries would show up there.
#include "FuzzSupport.h"

#include "install/ArchiveUnpacker.h"

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = boost::filesystem;

namespace
{

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// POCO allocates, and copies, the extensible data a zip64 end record declares before it reads
// any of it (a size field cut short by the end of the input is read as if zero-filled). In the
// program a size beyond memory ends in std::bad_alloc, which the unpack catches: it fails and
// leaves the destination alone (the replay without ASan checks that on such inputs). ASan aborts
// on such an allocation instead of throwing, and libFuzzer takes any allocation over its malloc
// limit for a crash, so under ASan inputs with a zip64 end record that declares more bytes than
// the whole input holds are skipped.
bool DeclaresMoreThanItHolds(const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t signature[] = {'P', 'K', 6, 6};
    constexpr std::size_t sizeField = sizeof signature;
    for (std::size_t at = 0; at + sizeof signature <= size; ++at)
    {
        if (std::memcmp(data + at, signature, sizeof signature) != 0)
            continue;
        std::uint64_t declared = 0;
        for (std::size_t byte = 8; byte-- > 0;)
        {
            const std::size_t position = at + sizeField + byte;
            declared = declared << 8 | (position < size ? data[position] : 0);
        }
        if (declared > size)
            return true;
    }
    return false;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif
#else
constexpr bool UnderAddressSanitizer = false;
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (UnderAddressSanitizer && DeclaresMoreThanItHolds(data, size))
        return 0;
    static VelmoraFuzz::PrivateDirectory directory;
    const fs::path base(directory.Path());
    const fs::path archive = base / "installer.zip";
    const fs::path outer = base / "a";
    const fs::path destination = outer / "b" / "c" / "destination";
    const fs::path kept = destination / "kept.txt";

    fs::remove_all(outer);
    fs::create_directories(destination);
    {
        std::ofstream(kept.string()) << "kept";
    }
    VelmoraFuzz::WriteFile(archive.string(), data, size);

    const bool unpacked = Velmora::UpdateManager::UnpackArchive(archive.string(), destination.string()).ok;

    const std::set<fs::path> expected = {archive, outer, outer / "b", outer / "b" / "c", destination};
    std::size_t inside = 0;
    for (fs::recursive_directory_iterator it(base), end; it != end; ++it)
    {
        const fs::path& path = it->path();
        if (expected.count(path))
            continue;
        const std::string prefix = destination.string() + "/";
        FUZZ_CHECK(path.string().compare(0, prefix.size(), prefix) == 0, "nothing is created outside the destination");
        if (fs::is_symlink(fs::symlink_status(path)))
        {
            const std::string resolved = fs::weakly_canonical(path).string() + "/";
            FUZZ_CHECK(resolved.compare(0, prefix.size(), prefix) == 0, "every link leads inside the destination");
        }
        ++inside;
    }
    if (!unpacked)
    {
        FUZZ_CHECK(inside == 1 && fs::is_regular_file(kept) && ReadText(kept) == "kept",
                   "a failed unpack leaves the destination as it was");
    }
    return 0;
}
