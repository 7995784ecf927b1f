/*
 * Runs the downloader against an HTTP server on the loopback address and checks its end state, the
 * bytes on disk, the Range header it sent, its log and its digest. The usual path is to script a
 * reply with Serve, describe the transfer with DataFor, plant a partial file at data.path where a
 * resume is wanted, then call Download and compare. Parameterised suites vary the partial size,
 * how a reply breaks off and whether its length is known. The component tests pass a list instead,
 * which is worked through in order and abandoned at the first failure.
 */
#include "BackgroundDownloaderFixture.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

namespace
{

using namespace DownloaderTest;

TEST_F(BackgroundDownloaderTest, NewDownloaderIsIdle)
{
    EXPECT_EQ(downloader.GetState(), DownloadState::Idle);
    EXPECT_EQ(downloader.GetProgress(), 0.0);
    // -1 means that no component is being worked on; the same value comes back once a component
    // list has finished.
    EXPECT_EQ(downloader.GetCurrentIndex(), -1);
    EXPECT_EQ(downloader.GetBytesOnDisk(), 0);
    EXPECT_EQ(downloader.GetChecksum(), "");
}

TEST_F(BackgroundDownloaderTest, FreshDownloadIsVerifiedAndFinished)
{
    server.Serve("/files/Setup.dmg", Reply::Ok(body));
    const auto data = DataFor("/files/Setup.dmg", "Setup.dmg", Md5Hex(body));
    EXPECT_EQ(Download(data), DownloadState::Finished);
    EXPECT_EQ(ReadFile(data.path), body);
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    EXPECT_EQ(downloader.GetExtension(), ".dmg");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_EQ(downloader.GetBytesOnDisk(), static_cast<std::int64_t>(FileSize));
    EXPECT_EQ(downloader.GetTotalSize(), static_cast<std::int64_t>(FileSize));
    // No Range header was sent: with nothing on disk the transfer begins at byte 0.
    EXPECT_EQ(server.LastRequest().Header("range"), "");
    EXPECT_TRUE(log.Contains("HttpDownload Start " + data.url + " -> \"" + data.path +
                             "\" (expected size: 150000, checksum: " + data.checksum + "\n"));
    EXPECT_TRUE(log.Contains("Download complete (\"" + data.path + "\")"));
    EXPECT_TRUE(log.Contains("Checksum : '" + data.checksum + "'. Expected: '" + data.checksum + "'"));
    EXPECT_TRUE(log.Contains("Download " + data.path + " : "));
}

// One partial size and the Range header it must lead to. The downloader steps back 32768 bytes
// from the end of the partial file and asks for the rest from there. When that leaves nothing to
// keep, it starts over.
struct ResumeCase
{
    const char* name;
    std::size_t partial;
    // Empty when the request must carry no Range header.
    const char* range;
};

class BackgroundDownloaderResumeTest : public BackgroundDownloaderTest, public ::testing::WithParamInterface<ResumeCase>
{
};

TEST_P(BackgroundDownloaderResumeTest, PartialFileIsResumedBeforeItsLast32KiB)
{
    server.Serve("/f.bin", Reply::Ok(body));
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, GetParam().partial)));
    data.downloaded = 1; // the file on disk wins over the caller's belief
    EXPECT_EQ(Download(data), DownloadState::Finished);
    EXPECT_EQ(server.LastRequest().Header("range"), GetParam().range);
    EXPECT_EQ(ReadFile(data.path), body);
}

// 100000 - 32768 = 67232 and 32769 - 32768 = 1 are positive offsets and go out as ranges. 32768
// gives 0 and 20000 would give a negative offset, so both fetch the whole file without a range.
INSTANTIATE_TEST_SUITE_P(Offsets, BackgroundDownloaderResumeTest,
                         ::testing::Values(ResumeCase{"LargePartial", 100000, "bytes=67232-"},
                                           ResumeCase{"JustAbove32KiB", 32769, "bytes=1-"},
                                           ResumeCase{"SmallPartial", 20000, ""},
                                           ResumeCase{"Exactly32KiB", 32768, ""}),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, PartialFileLinkedElsewhereIsDownloadedAfreshLeavingTheOtherAlone)
{
    server.Serve("/f.bin", Reply::Ok(body));
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    // The kept installer of an earlier update, still linked from the working folder.
    const std::string earlier = body.substr(0, 100000) + PatternBytes(50000, 9);
    const std::string kept = data.path + ".kept";
    ASSERT_TRUE(WriteFile(kept, earlier));
    // A hard link: both names now refer to the same inode, so writing in place through data.path
    // would alter the kept file as well. The downloader has to give data.path a file of its own,
    // which also means giving up the resume.
    ASSERT_EQ(::link(kept.c_str(), data.path.c_str()), 0);

    EXPECT_EQ(Download(data), DownloadState::Finished);
    EXPECT_EQ(server.LastRequest().Header("range"), "");
    EXPECT_EQ(ReadFile(data.path), body);
    EXPECT_EQ(ReadFile(kept), earlier);
}

TEST_F(BackgroundDownloaderTest, WholeBodyAnswerToARangeRestartsTheFile)
{
    Reply reply = Reply::Ok(body);
    // Makes the server answer a Range request with the whole body, which HTTP permits.
    reply.honourRange = false;
    server.Serve("/f.bin", reply);
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    // Ends in different bytes than the server's file: written at the offset it would corrupt it.
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 60000) + PatternBytes(80000, 7)));
    EXPECT_EQ(Download(data), DownloadState::Finished);
    // The planted file has 60000 + 80000 = 140000 bytes, so the request asks from 140000 - 32768 =
    // 107232. The answer begins at byte 0 all the same, and has to replace the file from its
    // start.
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=107232-");
    // A single request shows that the body already arriving is used, not dropped and fetched
    // again.
    EXPECT_EQ(server.RequestCount("/f.bin"), 1u);
    EXPECT_EQ(ReadFile(data.path), body);
    EXPECT_EQ(downloader.GetTotalSize(), static_cast<std::int64_t>(FileSize));
}

// The same 404 ends in two ways, depending on what is on disk. Without a file there is nothing to
// continue and the result is Error; with 100000 bytes kept it is Resumable.
TEST_F(BackgroundDownloaderTest, NotFoundIsAnErrorFreshAndResumableWhenResuming)
{
    server.Serve("/gone", Reply::Status(404, "gone"));
    auto data = DataFor("/gone", "gone.bin");
    EXPECT_EQ(Download(data), DownloadState::Error);

    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 100000)));
    EXPECT_EQ(Download(data), DownloadState::Resumable);
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=67232-");
}

// There is no partial file here, yet the result is Resumable where a 404 would give Error: a
// failed connection says nothing about whether the file exists.
TEST_F(BackgroundDownloaderTest, UnreachableServerIsAlwaysResumable)
{
    const auto data = DataFor("/f.bin", "f.bin");
    server.Stop();
    EXPECT_EQ(Download(data), DownloadState::Resumable);
}

// One way for a reply to break off and the state it must lead to. The cut happens after cutAfter
// bytes of the body, and contentLength tells whether the client was given the full size
// beforehand.
struct BreakCase
{
    const char* name;
    Reply::Cut cut;
    bool contentLength;
    std::size_t cutAfter;
    DownloadState state;
};

class BackgroundDownloaderBreakTest : public BackgroundDownloaderTest, public ::testing::WithParamInterface<BreakCase>
{
};

TEST_P(BackgroundDownloaderBreakTest, BrokenTransferIsNeverTakenForComplete)
{
    Reply reply = Reply::Ok(body);
    reply.cut = GetParam().cut;
    reply.cutAfter = GetParam().cutAfter;
    reply.sendContentLength = GetParam().contentLength;
    server.Serve("/f.bin", reply);
    const auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    EXPECT_EQ(Download(data), GetParam().state);
    EXPECT_FALSE(log.Contains("Download complete"));
}

// With a Content-Length the shortfall shows against the promised size, and the result is Resumable
// after 10000 bytes as well as after 100000. Without one the amount received matters: 10000 bytes
// end in Error, 100000 in Resumable. A clean close without a length is not listed, because HTTP
// takes that as the regular end of a body.
INSTANTIATE_TEST_SUITE_P(
    Breaks, BackgroundDownloaderBreakTest,
    ::testing::Values(BreakCase{"CleanCloseEarly", Reply::Cut::Close, true, 10000, DownloadState::Resumable},
                      BreakCase{"CleanCloseLate", Reply::Cut::Close, true, 100000, DownloadState::Resumable},
                      BreakCase{"ResetEarly", Reply::Cut::Reset, true, 10000, DownloadState::Resumable},
                      BreakCase{"ResetLate", Reply::Cut::Reset, true, 100000, DownloadState::Resumable},
                      BreakCase{"ResetEarlyWithoutLength", Reply::Cut::Reset, false, 10000, DownloadState::Error},
                      BreakCase{"ResetLateWithoutLength", Reply::Cut::Reset, false, 100000, DownloadState::Resumable}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, InterruptedDownloadResumesToCompletion)
{
    Reply reply = Reply::Ok(body);
    reply.cut = Reply::Cut::Close;
    reply.cutAfter = 100000;
    // Cuts the first reply only, so that the second Download can get the remainder.
    reply.cutCount = 1;
    server.Serve("/f.bin", reply);
    const auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    ASSERT_EQ(Download(data), DownloadState::Resumable);
    EXPECT_EQ(Download(data), DownloadState::Finished);
    // 100000 - 32768 = 67232, so all the bytes sent before the cut had reached the disk and count
    // towards the offset.
    EXPECT_EQ(server.LastRequest().Header("range"), "bytes=67232-");
    EXPECT_EQ(ReadFile(data.path), body);
}

TEST_F(BackgroundDownloaderTest, StopDuringTransferSkipsVerification)
{
    Reply reply = Reply::Ok(body);
    reply.cut = Reply::Cut::Stall;
    reply.cutAfter = 50000;
    server.Serve("/f.bin", reply);
    const auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
    // StartDownload is used in place of Download because the test has to act while the transfer is
    // still running.
    downloader.StartDownload(data, DownloadScope::SingleFile);
    server.WaitForStall();
    // The stop is requested while the server holds the reply back, so the transfer cannot complete
    // first. DontWait returns at once to let the test release the stall; the second call waits for
    // the end, after which the state and the log no longer change.
    downloader.StopDownload(StopMode::DontWait);
    server.ReleaseStalls();
    downloader.StopDownload(StopMode::WaitUntilEnded);
    EXPECT_EQ(downloader.GetState(), DownloadState::Stopped);
    EXPECT_FALSE(log.Contains("Download complete"));
    EXPECT_FALSE(log.Contains("Checksum :"));
}

TEST_F(BackgroundDownloaderTest, ChecksumMustMatchExactly)
{
    server.Serve("/f.bin", Reply::Ok(body));
    // The expected MD5 is compared as text, so the same digest in upper case is a mismatch. The
    // test depends on the digest holding at least one letter, as digits have no case.
    std::string upper = Md5Hex(body);
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto data = DataFor("/f.bin", "f.bin", upper);
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_TRUE(log.Contains("Bad checksum for " + data.path));
    EXPECT_EQ(downloader.GetChecksum(), Md5Hex(body));
    // A fresh file is not fetched again.
    EXPECT_EQ(server.RequestCount("/f.bin"), 1u);
}

TEST_F(BackgroundDownloaderTest, MissingChecksumIsOnlyAWarning)
{
    server.Serve("/f.bin", Reply::Ok(body));
    const auto data = DataFor("/f.bin", "f.bin");
    EXPECT_EQ(Download(data), DownloadState::Finished);
    EXPECT_TRUE(log.Contains("No expected checksum for " + data.path + ". Can't verify download."));
    // Stays empty without an expected MD5, whereas a mismatch still reports the digest of what was
    // received.
    EXPECT_EQ(downloader.GetChecksum(), "");
}

// One body sent without a Content-Length. When published is false, data.size is set to 0, which
// stands for an unknown size.
struct UnknownLengthCase
{
    const char* name;
    std::size_t bodySize;
    bool published;
};

class BackgroundDownloaderUnknownLengthTest : public BackgroundDownloaderTest,
                                              public ::testing::WithParamInterface<UnknownLengthCase>
{
};

TEST_P(BackgroundDownloaderUnknownLengthTest, AnswerWithoutLengthIsCheckedAgainstThePublishedSize)
{
    Reply reply = Reply::Ok(PatternBytes(GetParam().bodySize));
    reply.sendContentLength = false;
    server.Serve("/f.bin", reply);
    auto data = DataFor("/f.bin", "f.bin", Md5Hex(reply.body));
    data.size = GetParam().published ? static_cast<std::int64_t>(GetParam().bodySize) : 0;
    EXPECT_EQ(Download(data), DownloadState::Finished);
    // This is the size announced by the server, so it is -1 even when data.size holds the right
    // number.
    EXPECT_EQ(downloader.GetTotalSize(), -1);
    // Without a published size only the MD5 vouches for the file.
    EXPECT_EQ(log.Contains("Invalid expected size for " + data.path + " (-1)"), !GetParam().published);
    EXPECT_EQ(ReadFile(data.path), reply.body);
}

// 150000 is 18 * 8192 + 2544 and leaves a part chunk at the end, while 5 * 8192 = 40960 stops
// exactly on a chunk edge. Both must be recognised as complete although no length was sent.
INSTANTIATE_TEST_SUITE_P(Bodies, BackgroundDownloaderUnknownLengthTest,
                         ::testing::Values(UnknownLengthCase{"Published", FileSize, true},
                                           UnknownLengthCase{"NotPublished", FileSize, false},
                                           UnknownLengthCase{"WholeChunksPublished", 5 * 8192, true},
                                           UnknownLengthCase{"WholeChunksNotPublished", 5 * 8192, false}),
                         [](const ::testing::TestParamInfo<UnknownLengthCase>& info) { return info.param.name; });

TEST_F(BackgroundDownloaderTest, DestinationThatIsADirectoryFails)
{
    server.Serve("/f.bin", Reply::Ok(body));
    const auto data = DataFor("/f.bin", "dir");
    boost::filesystem::create_directory(data.path);
    EXPECT_EQ(Download(data), DownloadState::Error);
    EXPECT_TRUE(log.Contains("Error while downloading " + data.url + " to " + data.path + " : "));
    // The destination is found unusable before the server is asked for anything.
    EXPECT_EQ(server.RequestCount("/f.bin"), 0u);
}

TEST_F(BackgroundDownloaderTest, UrlOfAnotherSchemeFailsAtOnceAndLeavesTheFileAsItWas)
{
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    server.Serve("/f.bin", Reply::Ok(body));
    const std::string source = directory / "source.bin";
    ASSERT_TRUE(WriteFile(source, body));
    // Bytes kept from an earlier run would make a failed request resumable, not an error.
    const std::string partial = body.substr(0, 100000);
    for (const std::string& url :
         {"ftp://" + hostPort + "/f.bin", "FTP://" + hostPort + "/f.bin", "ftp:" + hostPort + "/f.bin",
          "file://" + source, "file:" + source, "gopher://" + hostPort + "/f.bin"})
    {
        SCOPED_TRACE(url);
        auto data = DataFor("/f.bin", "f.bin", Md5Hex(body));
        data.url = url;
        // Planted anew on each pass, so that the outcome for one URL cannot affect the next.
        ASSERT_TRUE(WriteFile(data.path, partial));
        EXPECT_EQ(Download(data), DownloadState::Error);
        EXPECT_EQ(downloader.GetFailureReason(), "only http and https URLs are fetched, not " + url);
        EXPECT_EQ(ReadFile(data.path), partial);
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(BackgroundDownloaderTest, InitialProgressComesFromThePartialFile)
{
    auto data = DataFor("/f.bin", "f.bin");
    // This scheme is refused before any transfer, so the progress keeps the value taken from the
    // partial file: 75000 of the expected 150000 bytes, or 0.5.
    data.url = "ftp://example.com/f.bin";
    ASSERT_TRUE(WriteFile(data.path, body.substr(0, 75000)));
    downloader.StartDownload(data, DownloadScope::SingleFile);
    downloader.StopDownload(StopMode::WaitUntilEnded);
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 0.5);
}

class BackgroundDownloaderComponentTest : public BackgroundDownloaderTest
{
protected:
    // Serves bodies of 40000, 41000 and 42000 bytes, each made from its own seed so that a mix-up
    // would show in the digests, and returns the matching entries. A non-empty secondChecksum
    // replaces the MD5 of the middle entry, which makes it fail with a neighbour on either side.
    std::vector<BackgroundDownloader::Data> ThreeComponents(const std::string& secondChecksum)
    {
        std::vector<BackgroundDownloader::Data> list;
        for (int i = 0; i < 3; ++i)
        {
            const std::string content = PatternBytes(40000 + 1000 * i, 10 + i);
            // The destination names below have no extension, so the .pkg and .zip reported after
            // the run must come from the URL.
            const std::string route = "/c" + std::to_string(i) + (i == 1 ? ".pkg" : ".zip");
            server.Serve(route, Reply::Ok(content));
            auto data = DataFor(route, "c" + std::to_string(i), Md5Hex(content));
            data.size = static_cast<std::int64_t>(content.size());
            data.name = "hash" + std::to_string(i);
            list.push_back(data);
        }
        if (!secondChecksum.empty())
            list[1].checksum = secondChecksum;
        return list;
    }

    DownloadState RunComponents(const std::vector<BackgroundDownloader::Data>& list)
    {
        downloader.StartComponentDownloads(list);
        // The state is taken before the stop, so the clean-up that follows cannot change what is
        // returned.
        const DownloadState state = WaitForEnd(downloader);
        downloader.StopDownload(StopMode::WaitUntilEnded);
        return state;
    }
};

TEST_F(BackgroundDownloaderComponentTest, ListIsDownloadedInOrder)
{
    const auto list = ThreeComponents("");
    EXPECT_EQ(RunComponents(list), DownloadState::Finished);
    EXPECT_EQ(downloader.GetCurrentIndex(), -1);
    EXPECT_EQ(downloader.GetComponentsTotal(), 40000u + 41000u + 42000u);
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ(downloader.GetComponentChecksum(i), list[i].checksum);
        EXPECT_EQ(Md5Hex(ReadFile(list[i].path)), list[i].checksum);
    }
    EXPECT_EQ(downloader.GetComponentExtension(0), ".zip");
    EXPECT_EQ(downloader.GetComponentExtension(1), ".pkg");
    // Digests of a list are kept per component; this one belongs to a single-file download.
    EXPECT_EQ(downloader.GetChecksum(), "");
}

TEST_F(BackgroundDownloaderComponentTest, FailingComponentStopsTheList)
{
    const auto list = ThreeComponents(std::string(32, '0'));
    EXPECT_EQ(RunComponents(list), DownloadState::Error);
    // After a failure the index stays on the component concerned instead of going back to -1, so a
    // caller can tell which one it was.
    EXPECT_EQ(downloader.GetCurrentIndex(), 1);
    EXPECT_EQ(downloader.GetComponentChecksum(0), list[0].checksum);
    EXPECT_EQ(server.RequestCount("/c2.zip"), 0u);
}

TEST_F(BackgroundDownloaderComponentTest, StalePartialComponentIsDownloadedAgain)
{
    auto list = ThreeComponents("");
    // On disk it is larger than the list says: it cannot be a prefix of the same download.
    ASSERT_TRUE(WriteFile(list[1].path, PatternBytes(40000, 99)));
    // 40000 bytes are on disk but 35000 are recorded, so the partial is dropped even though it is
    // shorter than the component's 41000 bytes. A single file differs: there the size on disk is
    // believed.
    list[1].downloaded = 35000;
    EXPECT_EQ(RunComponents(list), DownloadState::Finished);
    // Index 1 is the second component's request, as the components are fetched in order with one
    // request each.
    EXPECT_EQ(server.Requests().at(1).Header("range"), "");
    EXPECT_EQ(Md5Hex(ReadFile(list[1].path)), list[1].checksum);
}

// The state never leaves Idle, so there is no end to wait for and RunComponents is not used.
TEST_F(BackgroundDownloaderComponentTest, EmptyListDoesNothing)
{
    downloader.StartComponentDownloads({});
    EXPECT_EQ(downloader.GetState(), DownloadState::Idle);
    EXPECT_EQ(downloader.GetCurrentIndex(), -1);
}

} // namespace
