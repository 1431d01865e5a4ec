#pragma once
// Privilege drop and file hand-off. A component started as root resolves its
// configured user and group, opens the files only root may read, and starts
// the same program again under those ids with the open files as inherited
// descriptors 3, 4 (and 5); the child reads them with ReadFile instead of
// opening the paths.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace priv {

// Set to "true" in the child's environment exactly when files are handed over.
inline constexpr std::string_view kFDReadEnv = "ZELKOR_CONTROLLER_FD_READ";

struct UserGroup {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Resolves a user name and a group name to ids: the local passwd/group files
// first, then `getent`. Names are only names: "65534" is not taken as an id
// unless an entry of that name exists. A failed user lookup is returned at
// once (the group is not looked up). A name found by neither source gives
// "<local error>,<getent error>", e.g. "user: unknown user bob,exit status 2".
base::Result<UserGroup> GetUserGroup(std::string_view user, std::string_view group);

// Starts this program again (argv[0] resolved through PATH when it has no "/",
// the other arguments unchanged) as uid:gid with the supplementary groups of
// uid's user, and waits for it. Files: `first` when not empty becomes
// descriptor 3; `second` and `third` are handed over only as a pair (both not
// empty), as the next two descriptors. With at least one file the child's
// environment gets ZELKOR_CONTROLLER_FD_READ=true. No other descriptor than
// 0-2 and the handed-over ones reaches the child. The parent's copies of the
// files are closed by a background thread after 5 seconds.
//
// Errors: "cannot use root(0) as user"; "failed to lookup user of uid N";
// "failed to lookup groups for user with uid N"; a file that cannot be opened
// (also logged with ErrorSync, and no child is started); the start error;
// and the child's outcome: "exit status N" or "signal: <name>" ("signal:
// killed"). Nothing when the child ended with status 0.
base::Result<> dropPriv(uint32_t uid, uint32_t gid, std::string_view first,
                        std::string_view second, std::string_view third);

// Reads a whole file. When ZELKOR_CONTROLLER_FD_READ is exactly "true" it
// reads the inherited descriptor `fd` (left open) and uses `path` only in
// messages; otherwise it opens `path` and closes it on every way out.
// Errors: "could not open file <path>: <cause>";
// "read error: file name=<path>, file descriptor=<fd>, error=<cause>" (fd is
// named also when the file was opened by path); on a read error the bytes read
// so far are stored in *partial when it is given.
base::Result<std::string> ReadFile(std::string_view path, int fd, std::string* partial = nullptr);

// Internal steps, exposed for tests.
base::Result<uint32_t> getUser(std::string_view name);
base::Result<uint32_t> getGroup(std::string_view name);
// Runs `getent database key` (through PATH, never a shell) and gives the
// third ":"-separated field of an entry whose first field is `key`; "not
// found" otherwise; "exit status N" when getent fails.
base::Result<std::string> getent(std::string_view database, std::string_view key);
// dropPriv with an explicit argument list in place of this process's own.
base::Result<> dropPrivWithArgs(uint32_t uid, uint32_t gid, std::string_view first,
                                std::string_view second, std::string_view third,
                                const std::vector<std::string>& args);
// The text of a wait status that is not a clean exit 0: "exit status 3",
// "signal: killed"; empty for exit status 0.
std::string waitStatusText(int status);

}  // namespace priv
