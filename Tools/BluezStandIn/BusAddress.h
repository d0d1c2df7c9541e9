#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// The machine's system bus sockets, by the names D-Bus gives them.
std::vector<std::filesystem::path> systemBusSockets();

// The socket files a D-Bus address names: each "unix:path=" entry of the ";"-separated list,
// with its escapes undone (%2f is "/"). None when an escape is malformed.
std::optional<std::vector<std::filesystem::path>> unixSocketPaths(const std::string& address);

// The path with "." and ".." and doubled slashes gone and every link resolved, also where what a
// link names does not exist; relative paths start at the working folder.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Whether connecting to `address` could reach one of `systemSockets`: an entry whose resolved
// path is that of a system socket, or (when both exist) the same file by device and inode, as a
// hard link or a bind mount gives. An address that cannot be read counts as the system bus.
bool namesSystemBus(const std::string& address,
                    const std::vector<std::filesystem::path>& systemSockets = systemBusSockets());

}  // namespace tavro
