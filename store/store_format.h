// The DozeDuza store format: store files, blocks, the sector trailer and the
// store header with its file table. docs/formats.md describes it in prose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tidefs {

// ---- Store files and blocks -------------------------------------------------
inline constexpr int kStoreFiles = 10;
inline constexpr const char* kStoreBaseName = "VAZOZURU.SV";  // + digit 0..9
inline constexpr size_t kSectorSize = 512;
inline constexpr int kSectorsPerFileInBlock = 10;                          // s = 0..9
inline constexpr size_t kBlockSliceSize = kSectorsPerFileInBlock * kSectorSize;  // 5120 per store file
inline constexpr int kBlockSectors = kStoreFiles * kSectorsPerFileInBlock;  // 100
inline constexpr size_t kRawBlockSize = kBlockSectors * kSectorSize;       // 51200
inline constexpr size_t kSectorData = 496;   // bytes 0..495 carry data or parity
inline constexpr int kDataSectors = 81;      // (f, s) with f, s in 0..8
inline constexpr size_t kBlockPayload = kDataSectors * kSectorData;  // 40176
inline constexpr size_t kPayloadBufferSize = 51200;
// The 24-bit sector-number field of the sector ID bounds a store file to
// 16777216 sectors, so block numbers stay below 1677722.
inline constexpr int64_t kMaxBlocks = (int64_t{1} << 24) / kSectorsPerFileInBlock + 1;  // 1677722

// ---- Sector trailer (bytes 496..511) ------------------------------------------
inline constexpr size_t kTrailerSectorId = 496;
inline constexpr size_t kTrailerMagic = 500;       // "KELP"
inline constexpr size_t kTrailerVolumeMark = 504;
inline constexpr size_t kTrailerChecksum = 508;    // over bytes 0..507
inline constexpr uint8_t kSectorMagic[4] = {'K', 'E', 'L', 'P'};
inline constexpr int kChecksumWords = 127;

// ---- Store header: the first 17024 payload bytes of block 0 -------------------
inline constexpr size_t kHeaderVolumeSignature = 0;  // 16 chars, no terminator
inline constexpr size_t kHeaderVolumePath = 16;      // 256 bytes, zero-terminated
inline constexpr size_t kHeaderVolumeMark = 272;
inline constexpr size_t kHeaderTailBlock = 276;
// The in-flight record: the first and last of the blocks being written
// where the store files already held them, durable before the first of
// those writes and cleared at the commit after the last. 0, 0: none. A
// block it names whose rows and columns disagree was torn by a cut, not
// left stale.
inline constexpr size_t kHeaderInFlightFirst = 280;
inline constexpr size_t kHeaderInFlightLast = 284;
inline constexpr size_t kHeaderFileTable = 1024;
inline constexpr size_t kVolumePathSize = 256;
// With its separator a folder path is at most 243 characters, so that the path
// of a store file (+ "VAZOZURU.SVn") fits the 255 characters of VolumePath.
inline constexpr size_t kMaxFolderPath = 243;
inline constexpr char kVolumeSignature[] = "KELP_Volume_MARK";
inline constexpr size_t kVolumeSignatureSize = 16;
inline constexpr int kFileTableEntries = 500;
inline constexpr size_t kFileEntrySize = 32;
inline constexpr size_t kStoreHeaderSize = kHeaderFileTable + kFileTableEntries * kFileEntrySize;  // 17024

// File table entry fields.
inline constexpr size_t kEntryUse = 0;       // 0 free, 1 in use, 2 removed
inline constexpr size_t kEntryRW = 1;        // written since opened
inline constexpr size_t kEntryZip = 2;       // content is frames
// 1 while a store copy rewrites the stored file in place: a writer that
// died left it part old, part new. 0 otherwise (the byte was reserved, 0).
inline constexpr size_t kEntryRewrite = 3;
inline constexpr size_t kEntryStartB = 4;
inline constexpr size_t kEntryFileLen = 8;
inline constexpr size_t kEntryFilePos = 12;
inline constexpr size_t kEntryFileName = 16;  // upper-cased, zero-terminated
inline constexpr size_t kFileNameSize = 16;
inline constexpr size_t kMaxFileName = 15;
inline constexpr uint8_t kUseFree = 0;
inline constexpr uint8_t kUseInUse = 1;
inline constexpr uint8_t kUseRemoved = 2;

// The copy interface's three work buffers.
inline constexpr size_t kFrameBufferSize = 33768;

// Store handles of the storage switch are the stored-file index + 5000.
inline constexpr int kStoreHandleBase = 5000;

}  // namespace tidefs
