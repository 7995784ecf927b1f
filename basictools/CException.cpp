#include "CException.h"

namespace Velmora
{

CException::CException(const std::string& message, const char* sourceFile, int line)
    : m_message(message + "(" + (sourceFile ? sourceFile : "") + ":" + std::to_string(line) + ")")
{
}

const char* CException::what() const noexcept
{
    return m_message.c_str();
}

} // namespace Velmora
