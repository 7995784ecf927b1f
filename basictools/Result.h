#pragma once

#include <string>
#include <utility>

namespace Velmora
{

// An operation's outcome with the reason a user can read when it failed, so that the caller
// who prints it need not guess it again from a log line.
struct Result
{
    bool ok = true;
    std::string reason;

    explicit operator bool() const { return ok; }
    static Result Success() { return Result(); }
    static Result Failure(std::string why) { return Result{false, std::move(why)}; }
};

} // namespace Velmora
