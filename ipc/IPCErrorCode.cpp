/*
 * Builds result values and shares one success value, created on first use.
 */
#include "IPCErrorCode.h"

namespace Velmora::IPC
{

IPCErrorCode::IPCErrorCode(std::int32_t code, std::string text) : m_code(code), m_text(std::move(text))
{
}

const IPCErrorCode& IPCErrorCode::NoError()
{
    static const IPCErrorCode noError(Success);
    return noError;
}

} // namespace Velmora::IPC
