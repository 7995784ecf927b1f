#include "CTiming.h"

#include "CLog.h"

namespace Velmora
{

CTiming::CTiming(const std::string& label, int level, TimingUnit unit)
    : m_label(label), m_level(level), m_start(Clock::now()), m_last(), m_unit(unit)
{
}

CTiming::~CTiming()
{
    const std::int64_t elapsed = Elapsed();
    if (m_level < 1 || m_level > 3)
        return;
    const auto level = static_cast<LogLevel>(m_level);
    VELMORA_LOG("timing", level, m_label << " : " << elapsed << " " << UnitName());
}

std::int64_t CTiming::Elapsed()
{
    m_last = Clock::now();
    const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(m_last - m_start).count();
    return m_unit == TimingUnit::Milliseconds ? micros / 1000 : micros;
}

const char* CTiming::UnitName() const
{
    return m_unit == TimingUnit::Milliseconds ? "ms" : "micros";
}

} // namespace Velmora
