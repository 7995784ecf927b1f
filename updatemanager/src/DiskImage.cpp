/*
 * Mounts a downloaded disk image as a volume, detaches it again, and answers questions about
 * installer files on disk. MakeMountPoint yields a free path, MountDiskImage attaches the image
 * there, FindFileWithExtension can then search the mounted directory, and UnmountDiskImage
 * detaches it. Mounting and unmounting both go through RunProgram and judge the outcome by its
 * status together with whether the mount point exists afterwards. No state is kept between calls,
 * so the caller carries the mount point from one step to the next.
 */
#include "DiskImage.h"

#include "CLog.h"
#include "SystemTools.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Process.h>
#include <boost/filesystem.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* kInstall = "install";

// The extension of the last path segment, dot included; "." and ".." have none.
std::string FileNameExtension(const std::string& path)
{
    // Cutting down to the last segment first keeps a dot in a directory name from counting:
    // "/a.b/setup" gives empty text, "/a/setup.tar.gz" gives ".gz".
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..")
        return std::string();
    // A name that starts with its only dot is all extension: ".dmg" gives ".dmg".
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Boost's quoted path form: between double quotes, '"' and '&' escaped with '&'.
fs::path Quoted(const std::string& path)
{
    // The quotes come from the stream operator of the path type, so the result has to be streamed
    // as a path and not turned into a string first.
    return fs::path(path);
}

std::string JoinCommandLine(const std::string& program, const std::vector<std::string>& arguments)
{
    // The result is for the log. Arguments are joined without quoting, so a path with spaces
    // cannot be split back into its parts; RunProgram gets the vector instead.
    std::string line = program;
    for (const std::string& argument : arguments)
        line += " " + argument;
    return line;
}

} // namespace

std::string GetInstallerType(const std::string& installerPath)
{
    // Worked out before anything is read, because each failure below falls back to it.
    const std::string fallback = FileNameExtension(installerPath);
    // The suffix has to stay the same as in ConfirmPathFor, and the "extension" key the same as in
    // WriteConfirmFile, which creates this file.
    std::ifstream confirmation(installerPath + ".confirm", std::ios::binary);
    if (!confirmation)
        return fallback;
    try
    {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var document = parser.parse(confirmation);
        // Throws when the top-level value is not an object, for example an array; the handler
        // below turns that into the fallback.
        const Poco::JSON::Object::Ptr object = document.extract<Poco::JSON::Object::Ptr>();
        if (!object || !object->has("extension"))
            return fallback;
        const Poco::Dynamic::Var extension = object->get("extension");
        // A number or a JSON null under the key is not accepted as an extension.
        if (!extension.isString())
            return fallback;
        const std::string recorded = extension.convert<std::string>();
        return recorded.empty() ? fallback : recorded;
    }
    catch (const Poco::Exception&)
    {
        return fallback;
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}

std::string MakeMountPoint(const std::string& base)
{
    std::string candidate = base;
    // With "/tmp/v" and "/tmp/v-1" present, the loop ends at "/tmp/v-2". Nothing is created here,
    // so the name is free at the moment of the check, which MountDiskImage repeats.
    for (unsigned long counter = 1; fs::exists(fs::path(candidate)); ++counter)
        candidate = base + "-" + std::to_string(counter);
    return candidate;
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    // The same value as for a program that cannot be started, 32512, so callers need no separate
    // case for a missing tool path.
    if (program.empty())
        return 127 * 256;
    try
    {
        Poco::ProcessHandle handle = Poco::Process::launch(program, arguments);
        const int code = handle.wait();
        // POCO gives the exit code, or 256 + the signal number when the program was killed.
        if (code > 256)
            return code - 256;
        // Exit code 1 becomes 256 and exit code 0 stays 0, so callers can test for zero. Signal 9
        // arrives as 265 and has already been returned as 9.
        return code * 256;
    }
    catch (const Poco::Exception&)
    {
        return 127 * 256;
    }
}

bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint)
{
    VELMORA_LOG(kInstall, LogLevel::Info, "Mounting installer.");
    try
    {
        const fs::path image(imagePath);
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        Quoted(imagePath) << " is not a valid file and cannot be mounted");
            return false;
        }
        // Refusing an existing path gives the existence test after the tool has run its meaning: a
        // directory found then was not there before.
        if (fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "The target directory " << Quoted(mountPoint) << " already exists ");
            return false;
        }

        const std::string program = Platform::GetSystemToolPath(Platform::SystemTool::DiskImage);
        const std::vector<std::string> arguments{"attach", imagePath, "-mountpoint", mountPoint};
        VELMORA_LOG(kInstall, LogLevel::Debug, JoinCommandLine(program, arguments));
        const int status = RunProgram(program, arguments);
        VELMORA_LOG(kInstall, LogLevel::Debug, "Returned " << status);

        // Both conditions are needed. A zero status without a directory at the mount point still
        // counts as a failed mount.
        if (status == 0 && fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Debug, Quoted(mountPoint) << " has been succesfully mounted.");
            return true;
        }
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Failed to mount " << Quoted(mountPoint) << " (returned " << status << ")");
        return false;
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to mount volume for installer: " << error.what());
        return false;
    }
}

void UnmountDiskImage(const std::string& mountPoint)
{
    try
    {
        if (!fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Error,
                        "Cannot unmount " << Quoted(mountPoint) << " because the directory does not exist");
            return;
        }
        // Run directly rather than through a shell: the same command, without a shell
        // that could read anything into the path.
        const int status =
            RunProgram(Platform::GetSystemToolPath(Platform::SystemTool::Unmount), {"-f", mountPoint});
        // The directory is expected to vanish together with the volume, so a zero status with the
        // directory still present is logged as a failure.
        if (status == 0 && !fs::exists(fs::path(mountPoint)))
        {
            VELMORA_LOG(kInstall, LogLevel::Debug, Quoted(mountPoint) << " unmounted succesfully");
            return;
        }
        VELMORA_LOG(kInstall, LogLevel::Error,
                    "Could not unmount " << Quoted(mountPoint) << " (returned " << status << ")");
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG(kInstall, LogLevel::Error, "Failed to unmount" << Quoted(mountPoint) << ": " << error.what());
    }
}

std::string FindFileWithExtension(const std::string& directory, const std::string& extension)
{
    std::string found;
    try
    {
        const fs::path folder(directory);
        // A missing directory is an ordinary empty result and writes no log line.
        if (!fs::exists(folder))
            return found;
        for (fs::directory_iterator entry(folder), end; entry != end; ++entry)
        {
            // Directories are skipped even when their names carry the extension, and the search
            // does not descend into them.
            if (!fs::is_regular_file(entry->path()))
                continue;
            const std::string path = entry->path().string();
            // The text after the last dot is compared, case-sensitively, so the extension is
            // passed without its dot, as "pkg", unlike the ".pkg" form that GetInstallerType
            // returns.
            const std::size_t dot = path.rfind('.');
            const bool matches = dot != std::string::npos && path.compare(dot + 1, std::string::npos, extension) == 0;
            VELMORA_LOG("update_manager", LogLevel::Debug,
                        path << (matches ? " has " : " does not have ") << " the extension " << extension);
            if (matches)
            {
                found = path;
                // The first match wins. The directory iterator promises no order, so with several
                // matching files the choice is not fixed.
                break;
            }
        }
    }
    catch (const fs::filesystem_error& error)
    {
        VELMORA_LOG("update_manager", LogLevel::Error,
                    "Error when trying to find file with extension " << extension << " in directory "
                                                                      << Quoted(directory) << " : " << error.what());
    }
    return found;
}

} // namespace Velmora::UpdateManager
