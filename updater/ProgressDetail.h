#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace Velmora::Updater
{

// The line under the window's message while the update runs, in numbers a user can check:
// the product, how much of the download is in of how much, and how long the rest should take
// at the pace of the last few seconds ("Downloading My Product 2.0: 12 MB of 201 MB, 1 min
// left"). Kept apart from the window so that the pace is tested with moments of its own.
class ProgressDetail
{
public:
    // The pace is taken over at most this long, and only once the readings span minPace.
    static constexpr double paceWindowSeconds = 10.0;
    static constexpr double minPaceSeconds = 2.0;

    // product: its name and version as the user knows them ("My Product 2.0").
    void SetProduct(const std::string& product) { m_product = product; }

    // A reading of the download: done bytes at a moment, in seconds from any fixed point. A
    // reading below the one before (the download began again) starts the pace afresh.
    void Sample(double seconds, std::int64_t done);
    // Seconds until total bytes are in at the recent pace; none while it is not known.
    std::optional<double> SecondsLeft(std::int64_t total) const;

    // total 0 or less: not known.
    std::string DownloadLine(std::int64_t done, std::int64_t total) const;
    std::string InstallLine() const;

    // Decimal units, as file managers show sizes: "850 bytes", "12 kB", "1.5 MB", "201 MB".
    static std::string Bytes(std::int64_t bytes);
    // "a few seconds left", "45 s left", "3 min left", "1 h 20 min left".
    static std::string TimeLeft(double seconds);

private:
    struct Reading
    {
        double seconds;
        std::int64_t done;
    };

    std::string m_product;
    std::deque<Reading> m_readings;
};

} // namespace Velmora::Updater
