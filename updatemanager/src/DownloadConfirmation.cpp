/*
 * Marks a finished download with a small JSON file beside it, so that a complete file can be told
 * from a partial one. WriteConfirmFile records size, checksum and extension; ValidateConfirmFile
 * later compares the size and deletes a confirmation that does not match. The confirmation has to
 * be written after the last byte of the download is on disk, because the size is taken from the
 * file at that moment. GetInstallerType in DiskImage.cpp reads the extension back from the same
 * file.
 */
#include "DownloadConfirmation.h"

#include "BackgroundDownloader.h"
#include "CLog.h"
#include "Installer.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <fstream>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "update_manager";

// Size of a regular file; 0 when it is missing, not a regular file or cannot be examined.
std::int64_t RegularFileSize(const std::string& path)
{
    // The error-code overloads keep file-system errors from being thrown, which matters because
    // both callers use this function outside their try blocks.
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(path, error) || error)
        return 0;
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

} // namespace

std::string ConfirmPathFor(const std::string& filePath)
{
    return filePath + ".confirm";
}

bool WriteConfirmFile(const Installer& installer, const std::string& checksum, const std::string& extension,
                      const std::string& filePath)
{
    const std::string file = filePath.empty() ? installer.installerPath : filePath;
    boost::property_tree::ptree confirmation;
    // The JSON writer of property_tree puts values out as strings, so a size of 1024 is stored as
    // "1024" and converted back to a number when read.
    confirmation.put("size", std::to_string(RegularFileSize(file)));
    confirmation.put("checksum", checksum.empty() ? ComputeFileChecksum(file) : checksum);
    // The extension keeps its leading dot, the form GetInstallerType hands out.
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
        VELMORA_LOG(LogCategory, LogLevel::Error, "Error writing confirm file " << confirmPath << "(" << e.what() << ")");
        boost::system::error_code ignored;
        boost::filesystem::remove(confirmPath, ignored);
        return false;
    }
}

bool ValidateConfirmFile(const std::string& filePath, const std::string& confirmPath)
{
    const std::int64_t actual = RegularFileSize(filePath);
    // Stays 0 when the confirmation cannot be opened or parsed, and 0 is never accepted as a
    // match.
    std::int64_t recorded = 0;
    std::ifstream in(confirmPath);
    if (!in)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Error reading confirm file " << confirmPath);
    }
    else
    {
        try
        {
            boost::property_tree::ptree confirmation;
            boost::property_tree::read_json(in, confirmation);
            // A missing or non-numeric size also becomes 0, without an exception.
            recorded = confirmation.get_optional<std::int64_t>("size").value_or(0);
        }
        catch (const boost::property_tree::json_parser_error& e)
        {
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error reading confirm file " << confirmPath << "(" << e.message() << ")");
        }
        catch (const std::exception& e)
        {
            // Reading itself failed (e.g. the confirmation is a directory).
            VELMORA_LOG(LogCategory, LogLevel::Error,
                        "Error reading confirm file " << confirmPath << "(" << e.what() << ")");
        }
        // An empty or missing file is never confirmed, whatever the confirmation records.
        if (actual != 0 && actual == recorded)
            return true;
    }

    // Reached in each case but a match. Removing a file that does not exist is no error, so a
    // missing confirmation is logged once, as unreadable.
    boost::system::error_code error;
    boost::filesystem::remove(confirmPath, error);
    if (error)
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to remove " << confirmPath << "(" << error.message() << ")");
    return false;
}

} // namespace Velmora::UpdateManager
