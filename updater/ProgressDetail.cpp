/*
 * Turns download progress readings into the status texts shown to the user. Sample collects
 * moments and byte counts in a sliding window, and SecondsLeft divides what remains by the pace
 * between the window's oldest and newest readings. DownloadLine joins that estimate with sizes
 * from Bytes and wording from TimeLeft, so the time appears only after enough samples have been
 * fed in.
 */
#include "ProgressDetail.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Velmora::Updater
{

namespace
{
std::string Format(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
} // namespace

void ProgressDetail::Sample(double seconds, std::int64_t done)
{
    // An equal byte count is kept, so a stalled download lowers the pace instead of resetting it.
    // A clock that steps back also clears the window, which keeps the span from going negative.
    if (!m_readings.empty() && (done < m_readings.back().done || seconds < m_readings.back().seconds))
        m_readings.clear();
    m_readings.push_back({seconds, done});
    // Keeps one reading older than the window, so that the pace always spans it once it can.
    while (m_readings.size() > 2 && seconds - m_readings[1].seconds >= paceWindowSeconds)
        m_readings.pop_front();
}

std::optional<double> ProgressDetail::SecondsLeft(std::int64_t total) const
{
    if (total <= 0 || m_readings.size() < 2)
        return std::nullopt;
    const Reading& first = m_readings.front();
    const Reading& last = m_readings.back();
    const double span = last.seconds - first.seconds;
    const auto moved = static_cast<double>(last.done - first.done);
    if (span < minPaceSeconds || moved <= 0.0)
        return std::nullopt;
    const auto rest = static_cast<double>(std::max<std::int64_t>(total - last.done, 0));
    // With 20 MB moved in 10 s and 180 MB to go, this gives 90 s. The guard above rules out
    // dividing by zero.
    return rest / (moved / span);
}

std::string ProgressDetail::DownloadLine(std::int64_t done, std::int64_t total) const
{
    std::string line = "Downloading";
    if (!m_product.empty())
        line += " " + m_product;
    line += ": " + Bytes(done);
    if (total > 0)
        line += " of " + Bytes(total);
    if (const std::optional<double> left = SecondsLeft(total); left && done < total)
        line += ", " + TimeLeft(*left);
    return line;
}

std::string ProgressDetail::InstallLine() const
{
    return m_product.empty() ? "Installing the update" : "Installing " + m_product;
}

std::string ProgressDetail::Bytes(std::int64_t bytes)
{
    if (bytes < 0)
        bytes = 0;
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double scaled = static_cast<double>(bytes) / 1000.0;
    // Tests the rounded value so "1000 kB" never appears: 999,600 bytes goes on to the loop and
    // reads "1.0 MB".
    if (std::round(scaled) < 1000.0)
        return Format("%.0f kB", scaled);
    // Larger units while the rounded number reaches 1000; one decimal below 10.
    for (const char* unit : {"MB", "GB"})
    {
        scaled /= 1000.0;
        // From 9.95 up, one decimal could print as "10.0", so the whole-number form takes over.
        if (scaled < 9.95)
            return Format("%.1f ", scaled) + unit;
        if (std::round(scaled) < 1000.0)
            return Format("%.0f ", scaled) + unit;
    }
    return Format("%.1f TB", scaled / 1000.0);
}

std::string ProgressDetail::TimeLeft(double seconds)
{
    // Written as a negation so that NaN, which fails every comparison, also becomes zero.
    if (!(seconds >= 0.0))
        seconds = 0.0;
    if (seconds < 10.0)
        return "a few seconds left";
    if (seconds < 60.0)
    {
        // In fives: a count that ticks every second reads as noise.
        const long rounded = std::lround(std::ceil(seconds / 5.0) * 5.0);
        // 56 s rounds up to 60, which is worded as a minute.
        return rounded >= 60 ? "1 min left" : std::to_string(rounded) + " s left";
    }
    // Rounds up, so 61 s reads "2 min left" and 4,750 s becomes 80 minutes, "1 h 20 min left".
    const long minutes = std::lround(std::ceil(seconds / 60.0));
    if (minutes < 60)
        return std::to_string(minutes) + " min left";
    const long hours = minutes / 60;
    const long rest = minutes % 60;
    return std::to_string(hours) + " h" + (rest == 0 ? std::string() : " " + std::to_string(rest) + " min") + " left";
}

} // namespace Velmora::Updater
