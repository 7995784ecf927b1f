#pragma once

#include <exception>
#include <string>

namespace Velmora
{

// The support library's own exception: the message carries the source location of the throw.
class CException : public std::exception
{
public:
    CException(const std::string& message, const char* sourceFile, int line);
    ~CException() override = default;

    const char* what() const noexcept override;

private:
    std::string m_message;
};

} // namespace Velmora
