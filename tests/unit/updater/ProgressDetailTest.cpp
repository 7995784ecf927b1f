// The progress line's numbers: sizes in the units file managers show, the time left at the
// pace of the last seconds (readings at moments the test gives, never the clock's).
#include "ProgressDetail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Velmora::Updater::ProgressDetail;

TEST(ProgressDetailTest, SizesReadAsAFileManagerShowsThem)
{
    const std::pair<std::int64_t, std::string> cases[] = {
        {-5, "0 bytes"},
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 kB"},
        {12'345, "12 kB"},
        {999'499, "999 kB"},
        // Rounds up to 1000 kB: the next unit says it better.
        {999'500, "1.0 MB"},
        {1'540'000, "1.5 MB"},
        {9'949'999, "9.9 MB"},
        {9'950'000, "10 MB"},
        {12'000'000, "12 MB"},
        {201'326'592, "201 MB"},
        {999'499'999, "999 MB"},
        {999'500'000, "1.0 GB"},
        {4'700'000'000, "4.7 GB"},
        {250'000'000'000, "250 GB"},
        {3'000'000'000'000, "3.0 TB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(ProgressDetail::Bytes(bytes), text) << bytes;
}

TEST(ProgressDetailTest, TimeLeftIsRoundedUpToWhatAPersonReads)
{
    const std::pair<double, std::string> cases[] = {
        {-1.0, "a few seconds left"}, {0.0, "a few seconds left"}, {9.9, "a few seconds left"},
        {10.0, "10 s left"},          {41.0, "45 s left"},         {55.5, "1 min left"},
        {60.0, "1 min left"},         {61.0, "2 min left"},        {3540.0, "59 min left"},
        {3541.0, "1 h left"},         {3600.0, "1 h left"},        {4801.0, "1 h 21 min left"},
        {86400.0, "24 h left"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(ProgressDetail::TimeLeft(seconds), text) << seconds;
}

TEST(ProgressDetailTest, LineNamesTheProductAndTheBytesAndAddsTheTimeOnceThePaceIsKnown)
{
    ProgressDetail detail;
    detail.SetProduct("My Product 2.0");
    constexpr std::int64_t total = 201'000'000;
    struct Step
    {
        double seconds;
        std::int64_t done;
        std::string line;
    };
    // One megabyte a second: known after two seconds of readings.
    const std::vector<Step> steps = {
        {0.0, 0, "Downloading My Product 2.0: 0 bytes of 201 MB"},
        {1.0, 1'000'000, "Downloading My Product 2.0: 1.0 MB of 201 MB"},
        {2.0, 2'000'000, "Downloading My Product 2.0: 2.0 MB of 201 MB, 4 min left"},
        {12.0, 12'000'000, "Downloading My Product 2.0: 12 MB of 201 MB, 4 min left"},
        // Five times faster from here: the pace of the last ten seconds wins over the start's.
        {22.0, 62'000'000, "Downloading My Product 2.0: 62 MB of 201 MB, 30 s left"},
        {32.0, 112'000'000, "Downloading My Product 2.0: 112 MB of 201 MB, 20 s left"},
        // The download began again from nothing: the pace is not known any more.
        {33.0, 1'000, "Downloading My Product 2.0: 1 kB of 201 MB"},
        {36.0, 3'001'000, "Downloading My Product 2.0: 3.0 MB of 201 MB, 4 min left"},
        // All in: nothing left to wait for.
        {240.0, total, "Downloading My Product 2.0: 201 MB of 201 MB"},
    };
    for (const Step& step : steps)
    {
        detail.Sample(step.seconds, step.done);
        EXPECT_EQ(detail.DownloadLine(step.done, total), step.line) << step.seconds;
    }
}

TEST(ProgressDetailTest, UnknownSizeOrStillDownloadShowsNoTime)
{
    ProgressDetail detail;
    detail.SetProduct("Hon Studio 2.0");
    detail.Sample(0.0, 5'000);
    detail.Sample(30.0, 5'000);
    // Nothing moved for thirty seconds: no pace, no promise.
    EXPECT_EQ(detail.DownloadLine(5'000, 10'000), "Downloading Hon Studio 2.0: 5 kB of 10 kB");
    detail.Sample(40.0, 8'000);
    EXPECT_EQ(detail.DownloadLine(8'000, 0), "Downloading Hon Studio 2.0: 8 kB");
    EXPECT_EQ(detail.InstallLine(), "Installing Hon Studio 2.0");

    ProgressDetail unnamed;
    EXPECT_EQ(unnamed.DownloadLine(0, 100), "Downloading: 0 bytes of 100 bytes");
    EXPECT_EQ(unnamed.InstallLine(), "Installing the update");
}

} // namespace
