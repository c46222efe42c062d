/*
 * TIDEFS: a FAT16 volume kept inside one host "disk file", stored either as
 * a plain host file or inside a DozeDuza store (ten parity-protected files).
 *
 * Shared definitions of the public headers. Every header of this folder is
 * plain C and may be included from C or C++.
 */
#ifndef TIDEFS_COMMON_H
#define TIDEFS_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TIDEFS_BUILDING)
#    define TIDEFS_API __declspec(dllexport)
#  else
#    define TIDEFS_API
#  endif
#  define TIDEFS_CALL __cdecl
#else
#  define TIDEFS_API __attribute__((visibility("default")))
#  define TIDEFS_CALL
#endif

#ifdef __cplusplus
#  define TIDEFS_EXTERN_C_BEGIN extern "C" {
#  define TIDEFS_EXTERN_C_END }
#else
#  define TIDEFS_EXTERN_C_BEGIN
#  define TIDEFS_EXTERN_C_END
#endif

#endif /* TIDEFS_COMMON_H */
