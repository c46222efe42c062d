// Raw dumps of a disk file, for the test console. The disk check is
// CheckDisk (engine/engine_ops.h).
#pragma once

#include <cstdint>

#include "engine/disk_record.h"

namespace tidefs {

// Prints sector `sector` of the disk file (sector 0 is the header sector):
// "SectorNo %d  SectorOff %d \n", a column head, then per 16 bytes a row
// of "%2.2X " values, " - " and the bytes as characters ('.' below 32 and
// from 128). Bytes beyond the end of the disk file show as 0.
// Returns 0; -1 for a null disk.
int32_t DumpSector(DDisk* disk, int32_t sector);

// As DumpSector for cluster `cluster` (its first line is
// "ClusterNo %d  ClusterSectorNo %d ClusterOff %d \n"), over the whole
// cluster. Returns the bytes read from the disk file; -1 for a null disk.
int32_t DumpCluster(DDisk* disk, int32_t cluster);

}  // namespace tidefs
