// Unpacks one zip with UnpackArchive and reports the wall time and peak resident set size; with
// "inspect", only what comes before writing (reading the archive's directory, planning the
// entries against the destination, checking links), stopped by a free-space answer of 0; with
// "bound", extracts the same archive with nothing but pread, zlib's inflate and CRC and
// write on as many threads as there are cores (largest entry first, big stored entries in
// pieces, no checks of names, links or space), which is what any unpack of it costs at least.
// Driven by run-unpack-bench.

#include "install/ArchiveUnpacker.h"
#include "install/ZipReader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using Velmora::UpdateManager::ZipReader;

namespace
{

// The sizes that measured fastest here (see README.md).
constexpr std::size_t kBlock = ZipReader::kBlock;
// 32 MiB: a stored entry of 80 MiB becomes pieces of 32, 32 and 16 MiB.
constexpr std::uint64_t kPiece = 32ull << 20;

// One unit of work for a thread: a piece of a stored entry or a whole compressed one. length
// counts the bytes to read from the archive, so for a compressed entry it is the compressed size
// and from is 0. Pieces of one entry share fd. entry points into the reader's list, so the reader
// must outlive the threads.
struct Job
{
    const ZipReader::Entry* entry;
    std::uint64_t dataOffset;
    std::uint64_t from;
    std::uint64_t length;
    int fd;
};

// Repeats pread until size bytes have arrived, because one call may return fewer. End of file
// before that is a failure. The offset is passed with each call, so threads can share one
// descriptor without disturbing a common file position.
bool ReadAt(int fd, std::uint64_t offset, char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The counterpart of ReadAt: partial writes are continued at the advanced offset. Pieces of one
// file can be written in any order, since each names its own place.
bool WriteAt(int fd, std::uint64_t offset, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// The zlib bound: every byte read, inflated, summed and written once, spread over the cores.
int Bound(const std::string& archive, const std::string& destination)
{
    ZipReader reader;
    if (!reader.Open(archive))
        return 1;
    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ::mkdir(destination.c_str(), 0755);
    std::vector<Job> jobs;
    std::size_t number = 0;
    for (const ZipReader::Entry& entry : reader.Entries())
    {
        if (entry.kind != ZipReader::Kind::File)
            continue;
        unsigned char header[30];
        if (!ReadAt(in, entry.localHeaderOffset, reinterpret_cast<char*>(header), sizeof header))
            return 1;
        // A local header is 30 fixed bytes, then a name and an extra field whose little-endian
        // lengths stand at 26 and 28. With the header at 1000, a name of 9 and an extra field of
        // 28 bytes, the data begins at 1067. The lengths are read here because the archive's
        // central directory may give a different extra length.
        const std::uint64_t dataOffset =
            entry.localHeaderOffset + 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8);
        // Flat names: the bound leaves out the folders.
        const std::string path = destination + "/" + std::to_string(number++);
        // O_EXCL makes a second run into the same destination fail, as the numbered files are
        // already there.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return 1;
        // Stored data can be split because each archive byte maps to one output byte; a deflate
        // stream has to be read from its start. The test for from == 0 lets an empty entry through
        // once, giving it a job of length 0 through which its descriptor is closed later.
        if (entry.method == 0)
            for (std::uint64_t from = 0; from < entry.size || from == 0; from += kPiece)
            {
                jobs.push_back({&entry, dataOffset, from, std::min(kPiece, entry.size - from), fd});
                if (entry.size == 0)
                    break;
            }
        else
            jobs.push_back({&entry, dataOffset, 0, entry.compressedSize, fd});
    }
    // Longest first, so that no thread begins a big job when the others have run out of work.
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.length > b.length; });

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Each thread runs this with its own buffers and inflater; shared are the job list, which no
    // longer changes, the two atomics and the descriptors.
    const auto work = [&] {
        std::vector<char> input(kBlock);
        std::vector<char> output(kBlock);
        z_stream inflater{};
        // Negative window bits select raw deflate, since zip entries carry no zlib header or
        // trailer.
        inflateInit2(&inflater, -MAX_WBITS);
        // The atomic increment gives each index to exactly one thread; a thread stops once its
        // index is past the end.
        for (std::size_t at = next++; at < jobs.size(); at = next++)
        {
            const Job& job = jobs[at];
            uLong crc = crc32(0L, Z_NULL, 0);
            std::uint64_t written = job.from;
            if (job.entry->method == 0)
            {
                for (std::uint64_t done = 0; done < job.length;)
                {
                    const std::size_t chunk =
                        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, job.length - done));
                    if (!ReadAt(in, job.dataOffset + job.from + done, input.data(), chunk) ||
                        !WriteAt(job.fd, written, input.data(), chunk))
                        failed = true;
                    crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(chunk));
                    done += chunk;
                    written += chunk;
                }
                // Skips the comparison below: this sum covers one piece, the entry's CRC the whole
                // file.
                continue;
            }
            // Reuses the inflater's memory for the next entry instead of allocating it again.
            inflateReset(&inflater);
            int status = Z_OK;
            for (std::uint64_t done = 0; done < job.length && status != Z_STREAM_END;)
            {
                const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, job.length - done));
                if (!ReadAt(in, job.dataOffset + done, input.data(), chunk))
                    failed = true;
                done += chunk;
                inflater.next_in = reinterpret_cast<Bytef*>(input.data());
                inflater.avail_in = static_cast<uInt>(chunk);
                // One input block can expand to many output blocks, so inflate runs until the
                // block is used up or the stream ends.
                while (inflater.avail_in > 0 && status != Z_STREAM_END)
                {
                    inflater.next_out = reinterpret_cast<Bytef*>(output.data());
                    inflater.avail_out = static_cast<uInt>(output.size());
                    status = inflate(&inflater, Z_NO_FLUSH);
                    if (status != Z_OK && status != Z_STREAM_END)
                    {
                        failed = true;
                        break;
                    }
                    const std::size_t produced = output.size() - inflater.avail_out;
                    crc = crc32(crc, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(produced));
                    if (!WriteAt(job.fd, written, output.data(), produced))
                        failed = true;
                    written += produced;
                }
                // failed is shared, so a failure in one thread also makes the others give up the
                // entry they are inflating after the current input block.
                if (failed)
                    break;
            }
            // Also catches a stream that ran out of input before its end, which leaves the loops
            // without an error status.
            if (crc != job.entry->crc)
                failed = true;
        }
        inflateEnd(&inflater);
    };
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the count is unknown; one thread still has to run.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();
    // Just one job of each file starts at 0, so each descriptor is closed once, and only after the
    // threads that write to it have been joined.
    for (const Job& job : jobs)
        if (job.from == 0)
            ::close(job.fd);
    ::close(in);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A wrong argument count leaves mode empty, which the next test turns into the usage message.
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "unpack" && mode != "inspect" && mode != "bound")
    {
        std::cerr << "Usage: unpack-bench unpack|inspect|bound ARCHIVE DESTINATION\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    std::string reason;
    if (mode == "unpack")
    {
        const Velmora::Result result = Velmora::UpdateManager::UnpackArchive(argv[2], argv[3]);
        ok = result.ok;
        reason = result.reason;
    }
    else if (mode == "inspect")
    {
        // The callback stands in for the free-space query. Success is then read from the refusal's
        // wording, not from result.ok, so this text and the unpacker's message must change
        // together.
        const Velmora::Result result =
            Velmora::UpdateManager::UnpackArchive(argv[2], argv[3], [](const std::string&) { return 0; });
        // Refused for space, and for nothing else, means every check before it passed.
        ok = result.reason.find("Not enough free space to unpack ") != std::string::npos;
        reason = result.reason;
    }
    else
    {
        ok = Bound(argv[2], argv[3]) == 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << (ok ? "ok" : "failed") << " seconds " << seconds << " peak_rss_kib " << usage.ru_maxrss << std::endl;
    // Bound gives no reason, so its failures get the general text.
    if (!ok)
        std::cerr << "unpack-bench: " << (reason.empty() ? "extraction failed" : reason) << "\n";
    return ok ? 0 : 1;
}
