#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Velmora
{

// The unit a CTiming reports its duration in.
enum class TimingUnit
{
    Milliseconds,
    Microseconds,
};

// Scoped timer: reports its label and duration to the "timing" log category when it ends.
// Levels 1 (info), 2 (notice) and 3 (warning) report; any other level is silent.
class CTiming
{
public:
    CTiming(const std::string& label, int level, TimingUnit unit);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    virtual std::int64_t Elapsed();
    virtual const char* UnitName() const;

private:
    using Clock = std::chrono::system_clock;

    std::string m_label;
    int m_level;
    Clock::time_point m_start;
    Clock::time_point m_last;
    TimingUnit m_unit;
};

} // namespace Velmora
