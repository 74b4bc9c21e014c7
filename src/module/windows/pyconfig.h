/* Build configuration of CPython 3.12 for 64-bit Windows, as python.org builds it, for
 * compiling this extension module with MinGW-w64 against the interpreter's own DLL.
 *
 * CPython's headers take their platform facts from a "pyconfig.h". A Windows
 * interpreter distribution that comes without headers (the embeddable one) has none,
 * and the pyconfig.h of a Linux build describes another ABI (64-bit long, ssize_t,
 * no DLL imports). This file states the values of the Windows build that the
 * headers read when an extension module includes Python.h: type sizes, the DLL
 * linkage of the C API, and which C library headers and functions exist. Whatever
 * only the interpreter's own sources use is left out.
 *
 * The build puts this file's directory ahead of CPython's include directory, and the
 * include directory it uses has no pyconfig.h of its own (Python.h includes
 * "pyconfig.h" with quotes, which looks beside Python.h first).
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__MINGW32__)
#  error "This pyconfig.h describes 64-bit Windows CPython for MinGW-w64 builds only"
#endif

/* The platform: Windows, 64-bit, with the Win32 API. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define PLATFORM "win32"
#define PYD_PLATFORM_TAG "win_amd64"
#define COMPILER "[gcc]"
#define NT_THREADS
#define WITH_THREAD

/* The interpreter lives in python312.dll: the C API is imported from it. */
#define Py_ENABLE_SHARED 1
#define MS_COREDLL
#define HAVE_DECLSPEC_DLL

/* Py_ssize_t has the width of a pointer; Windows has no ssize_t of its own. */
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
#define HAVE_PY_SSIZE_T 1

/* Sizes and alignments of the LLP64 model (long stays 32 bits). */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define ALIGNOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define LONG_BIT 32
#define WORD_BIT 32
#define HAVE_LARGEFILE_SUPPORT

#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define PY_INT32_T int32_t
#define PY_UINT32_T uint32_t
#define PY_INT64_T int64_t
#define PY_UINT64_T uint64_t

/* Doubles are IEEE 754 binary64, least significant byte first. */
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* C library headers the Windows build has; POSIX-only ones (unistd.h, sys/time.h,
 * dlfcn.h, ...) are absent there and stay undefined here. */
#define STDC_HEADERS 1
#define HAVE_STDDEF_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_WCHAR_H 1
#define HAVE_PROCESS_H 1
#define HAVE_DIRECT_H 1
#define HAVE_CONIO_H 1
#define HAVE_IO_H

/* Features of the interpreter build that its headers check. */
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1
#define HAVE_DYNAMIC_LOADING
#define HAVE_CLOCK
#define HAVE_STRFTIME
#define HAVE_STRERROR
#define HAVE_PUTENV
#define HAVE_MKTIME
#define HAVE_GETPID
#define HAVE_UMASK 1
#define HAVE_DUP 1
#define HAVE_TZNAME
#define HAVE_DECL_TZNAME 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define DONT_HAVE_SIG_ALARM
#define DONT_HAVE_SIG_PAUSE
#define RETSIGTYPE void
#define Py_SOCKET_FD_CAN_BE_GE_FD_SETSIZE

#include <io.h>
#include <stdio.h>

#endif /* !Py_CONFIG_H */
