// The ".confirm" file beside a download in the working directory, which anyone who can write
// there may have put: only a non-empty file of the recorded size is confirmed, and a
// confirmation that does not hold is deleted. Input: one byte giving the downloaded file's
// size, then the confirmation's bytes.
#include "FuzzSupport.h"

#include "records/DownloadConfirmation.h"

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static VelmoraFuzz::PrivateDirectory directory;
    if (size < 1)
        return -1;
    const std::string file = directory.Path() + "/installer.zip";
    const std::string confirm = ConfirmPathFor(file);
    const std::vector<std::uint8_t> contents(data[0], 'x');
    VelmoraFuzz::WriteFile(file, contents.data(), contents.size());
    VelmoraFuzz::WriteFile(confirm, data + 1, size - 1);

    const bool confirmed = ValidateConfirmFile(file, confirm);
    const bool kept = boost::filesystem::exists(confirm);
    if (confirmed)
    {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        FUZZ_CHECK(!contents.empty(), "an empty file is never confirmed");
        FUZZ_CHECK(text.find(std::to_string(contents.size())) != std::string::npos,
                   "a confirmation records the file's size");
        FUZZ_CHECK(kept, "a confirmation that holds is kept");
    }
    else
    {
        FUZZ_CHECK(!kept, "a confirmation that does not hold is deleted");
    }
    return 0;
}
