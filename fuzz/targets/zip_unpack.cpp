// A downloaded zip installer: UnpackArchive creates nothing outside the destination, no link
// that leads out of it, and leaves the destination as it was when it fails. The destination lies a
// few folders deep in a private directory, so that ".." entries would show up there.
#include "FuzzSupport.h"

#include "install/ArchiveUnpacker.h"

#include <boost/filesystem.hpp>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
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
