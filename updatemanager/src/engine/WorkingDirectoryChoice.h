#pragma once

#include "Result.h"

#include <string>

namespace Velmora::UpdateManager
{

// Which folder a run works in, decided once before anything is downloaded or locked.
//
// The shared folder ("/tmp/Velmora") is the one to use when it is this user's own private
// folder, or when nothing stands at its name (it is then made, 0700). Any other local user can
// take that name first, though (a folder of theirs, a link, a file), and an updater must not
// end because of them, nor because the folder cannot be written in (a read-only mount, a full
// disk): the run then works in this user's own folder instead, one that no other user can
// create or hold (PersonalWorkingDirectory), made 0700 when missing and checked like the shared
// one (WorkingDirectory: this user's, not writable by group or others, no link; room to write).
struct WorkingDirectoryChoice
{
    // The folder for the whole run; empty when none can be used.
    std::string path;
    // Why the shared folder was passed over ("/tmp/Velmora is owned by uid 1001"); empty when
    // it is the folder of the run.
    std::string sharedRefusal;
    // Failed, with the reason, when not even the personal folder can be used.
    Result result;

    bool FellBack() const { return !sharedRefusal.empty(); }
    // One line for the user when the run works elsewhere ("/tmp/Velmora is owned by uid 1001;
    // working in /home/ann/.cache/Velmora instead"); empty otherwise.
    std::string Notice() const;
};

// The decision of the comment above, logged when it falls back. The personal folder's
// missing parents are made too (0700), as for any cache folder; the folder in which it is
// made must not be writable by other users (nor its parents made so by them), or they could
// hold its name.
WorkingDirectoryChoice ChooseWorkingDirectory(const std::string& shared, const std::string& personal);

// The same with the updater's folders: SharedWorkingDirectory(), then PersonalWorkingDirectory().
WorkingDirectoryChoice ChooseWorkingDirectory();

// UpdateManager::DefaultWorkingDirectory, unless VELMORA_WORKING_DIR names another absolute path
// (tests and benches, which must leave a real user's downloads alone).
std::string SharedWorkingDirectory();

// This user's own working folder: "$XDG_CACHE_HOME/Velmora" when XDG_CACHE_HOME is an absolute
// path, else "$HOME/.cache/Velmora" (HOME from the user database when it is not set to an
// absolute path). Empty when no home folder is known.
std::string PersonalWorkingDirectory();

} // namespace Velmora::UpdateManager
