/*
 * Marks a downloaded file as complete by a small JSON file next to it, and checks that mark later.
 * WriteConfirmFile records the size, checksum and extension; ValidateConfirmFile reads the text
 * back through ReadConfirmText and compares the recorded size with the file's present one. A
 * confirmation that does not hold is deleted, so the next check finds none and the download stays
 * unconfirmed. A size of 0 stands for "no usable file" throughout, which is why it never confirms
 * anything.
 */
#include "records/DownloadConfirmation.h"

#include "CLog.h"
#include "FileUtilities.h"
#include "json_limits.h"
#include "records/Installer.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "update_manager";

// Size of a regular file; 0 when it is missing, not a regular file or cannot be examined.
std::int64_t RegularFileSize(const std::string& path)
{
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(path, error) || error)
        return 0;
    // The file can vanish between the two calls; the error code then turns the result into 0
    // instead of an exception.
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

} // namespace

std::string ConfirmPathFor(const std::string& filePath)
{
    return filePath + ".confirm";
}

ConfirmTextRead ReadConfirmText(const std::string& confirmPath, std::string& text, std::string& reason)
{
    // Both outputs are cleared first because an empty reason is what marks success further down,
    // whatever the caller passed in.
    text.clear();
    reason.clear();
    // Non-blocking, so that a FIFO put in its place cannot hold the caller in open().
    const int fd = ::open(confirmPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ConfirmTextRead::Missing;

    const std::string tooLarge = "larger than " + std::to_string(MaxConfirmFileSize) + " bytes";
    struct stat info
    {
    };
    // Examines the open descriptor, not the path, so the file checked is the very one read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        reason = "not a regular file";
    else if (static_cast<std::uintmax_t>(info.st_size) > MaxConfirmFileSize)
        reason = tooLarge;
    else
    {
        // One byte more than allowed tells a file that grew after fstat.
        text.resize(MaxConfirmFileSize + 1);
        std::size_t got = 0;
        // One read may return less than asked for, so this goes on until end of file, an error or
        // a full buffer. A file of 65536 bytes ends with a read of 0 and is accepted; one of 65537
        // fills the buffer and is refused below.
        while (got < text.size())
        {
            const ssize_t count = ::read(fd, &text[got], text.size() - got);
            // A signal interrupted the call before it read anything; that is no failure, so it is
            // tried again.
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
            {
                reason = std::strerror(errno);
                break;
            }
            if (count == 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        // Cuts off the unused zero bytes, which the JSON reader would otherwise meet after the
        // document.
        text.resize(got);
        // A read error recorded above keeps its reason; size and nesting are judged only for text
        // that was read without one.
        if (reason.empty() && got > MaxConfirmFileSize)
            reason = tooLarge;
        else if (reason.empty() && !IsJsonNestingWithin(text))
            reason = "nested deeper than " + std::to_string(MaxJsonNesting) + " levels";
    }
    ::close(fd);
    if (reason.empty())
        return ConfirmTextRead::Read;
    // A refused file hands out no partial text.
    text.clear();
    return ConfirmTextRead::Refused;
}

bool WriteConfirmFile(const Installer& installer, const std::string& checksum, const std::string& extension,
                      const std::string& filePath)
{
    const std::string file = filePath.empty() ? installer.installerPath : filePath;
    boost::property_tree::ptree confirmation;
    // A missing file is recorded with size 0, which validation never accepts.
    confirmation.put("size", std::to_string(RegularFileSize(file)));
    // The whole file is read for its digest only when the caller brings no checksum.
    confirmation.put("checksum", checksum.empty() ? HexDigestOfFile(file, "MD5") : checksum);
    // Only the last suffix is taken, with its dot: "setup.tar.gz" gives ".gz".
    confirmation.put("extension",
                     extension.empty() ? boost::filesystem::path(file).filename().extension().string() : extension);

    const std::string confirmPath = ConfirmPathFor(file);
    try
    {
        boost::property_tree::write_json(confirmPath, confirmation, std::locale(), true);
        return true;
    }
    catch (const std::exception& e)
    {
        // Without its confirmation the download counts as partial and is fetched again; a
        // half-written file would only be deleted at the next validation.
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Error writing confirm file " << confirmPath << "(" << e.what() << ")");
        boost::system::error_code ignored;
        boost::filesystem::remove(confirmPath, ignored);
        return false;
    }
}

bool ValidateConfirmFile(const std::string& filePath, const std::string& confirmPath)
{
    const std::int64_t actual = RegularFileSize(filePath);
    // Stays 0 when the text cannot be read or parsed, so every such path fails the comparison
    // below.
    std::int64_t recorded = 0;
    std::string text;
    std::string reason;
    switch (ReadConfirmText(confirmPath, text, reason))
    {
    case ConfirmTextRead::Missing:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Error reading confirm file " << confirmPath);
        break;
    case ConfirmTextRead::Refused:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Error reading confirm file " << confirmPath << "(" << reason << ")");
        break;
    case ConfirmTextRead::Read:
        try
        {
            std::istringstream in(text);
            boost::property_tree::ptree confirmation;
            boost::property_tree::read_json(in, confirmation);
            // The size was written as text and is converted here; a missing or non-numeric entry
            // counts as 0.
            recorded = confirmation.get_optional<std::int64_t>("size").value_or(0);
        }
        catch (const boost::property_tree::json_parser_error& e)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error reading confirm file " << confirmPath << "(" << e.message() << ")");
        }
        catch (const std::exception& e)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error reading confirm file " << confirmPath << "(" << e.what() << ")");
        }
        // An empty or missing file is never confirmed, whatever the confirmation records.
        if (actual != 0 && actual == recorded)
            return true;
        break;
    }

    boost::system::error_code error;
    // Removing a file that does not exist sets no error, so a missing confirmation is not logged a
    // second time here.
    boost::filesystem::remove(confirmPath, error);
    if (error)
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to remove " << confirmPath << "(" << error.message() << ")");
    return false;
}

} // namespace Velmora::UpdateManager
