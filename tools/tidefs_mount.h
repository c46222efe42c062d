// `tidefs mount` and `tidefs umount`: a disk presented as a directory
// through FUSE 3 (Linux). A build without FUSE keeps both commands; they
// say so and fail.
#pragma once

#include <string>
#include <vector>

namespace tidefs_mount {

struct MountOptions {
  std::string disk;        // a disk file or a store folder
  std::string mountpoint;
  bool read_only = false;  // -o ro
  bool foreground = false; // -f: stay attached; else detach once mounted
};

// Mounts and serves until unmounted. Exit status: 0 unmounted cleanly,
// 1 failure (the disk cannot be opened, the mount is refused, the final
// commit failed, or the build lacks FUSE), 2 bad usage.
int RunMount(const MountOptions& options);
// Unmounts (fusermount3 -u) and waits until the serving process has closed
// the disk. Exit status 0 or 1.
int RunUmount(const std::string& mountpoint);

// The command words after "mount" / "umount", as tidefs' dispatcher hands
// them over: "DISK MOUNTPOINT [-o ro] [-f]" and "MOUNTPOINT".
int MountCommand(const std::vector<std::string>& words);
int UmountCommand(const std::vector<std::string>& words);

}  // namespace tidefs_mount
