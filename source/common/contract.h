// The facts the launcher shares with the build tool that writes its
// packages: the package format's constants, the type codes and storage
// forms, the interpreter versions a package may name and what follows from
// each, the cache root, the variable that hands the work path to the
// second phase, and the separator of a module archive's item on sys.path.
// Each is written here once and used by the launcher's code from here; the
// program zot_contract (tests/contract_main.cpp) prints them all, one
// "NAME VALUE" line each, and the build tool's tests compare that with the
// tool's own copy, so that a change on either side alone fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zot.h"

namespace zot {

// --- Package format -----------------------------------------------------------

// The cookie's magic: "ZOT" and the bytes 0x0C 0x0B 0x0A 0x0B 0x0E.
constexpr char kMagic[8] = {'Z', 'O', 'T', '\014', '\013', '\012', '\013', '\016'};
static_assert(sizeof kMagic == sizeof(COOKIE::magic));

// The cookie's length, the last bytes of a package file.
constexpr uint32_t kCookieSize = sizeof(COOKIE);

// The fixed part of a record, before the name.
constexpr uint32_t kTocFixed = offsetof(TOC, name);
static_assert(kTocFixed == 18);

// An encrypted entry starts with its 32-byte key in plain.
constexpr uint32_t kKeyLen = 32;

// Storage forms (cflag).
constexpr char kStored = 0;
constexpr char kCompressed = 1;
constexpr char kEncrypted = 2;

// Type codes (typcd).
constexpr char kBinary = 'b';         // a file written into the work directory
constexpr char kDataFile = 'x';       // the same
constexpr char kArchiveFile = 'Z';    // the same
constexpr char kOption = 'o';         // an interpreter option, in the name
constexpr char kModule = 'm';         // a compiled module
constexpr char kModuleAlt = 'M';      // the same
constexpr char kModuleArchive = 'z';  // left in the package, put on sys.path
constexpr char kScript = 's';         // source text ending in a NUL
constexpr char kCacheKey = 'c';       // the extraction cache asked for; the build hash, in the name

// --- The run ------------------------------------------------------------------

// The extraction cache's root: a directory of this name in
// $XDG_CACHE_HOME, else in $HOME/.cache.
constexpr char kCacheRoot[] = "zot";

// The environment variable that selects the second phase and names its
// work directory.
constexpr char kPass2[] = "_ZOTPASS2";

// The environment variable that says how the second phase, and then the
// program's importer, reach the package without opening it again by its
// path, which may name another file by then: "SOURCE:PATH", PATH the
// package's path as the launcher names it and SOURCE either "exe" (the
// package is appended to the running file: /proc/self/exe) or the number
// of a descriptor open on the package file. Unset: by its path.
constexpr char kPackageVariable[] = "_ZOTPACKAGE";
constexpr char kRunningFile[] = "exe";

// A module archive's item on sys.path: the package path, this character,
// and the archive's file offset in decimal.
constexpr char kItemSeparator = '?';

// --- Interpreter versions ------------------------------------------------------
// A version is major * 100 + minor (207 for 2.7, 312 for 3.12), the
// normalised form.

// The cookie's pyvers names the interpreter in one of two forms: below 100
// it is major * 10 + minor (27: 2.7), the form of Python 2 packages; from
// 100 on it is major * 100 + minor (306: 3.6, 312: 3.12, 313: 3.13), which
// leaves room for two-digit minors. A package whose pyvers is below 10
// (major 0) or from 10000 on is malformed. The normalised version is 0 for
// a malformed value.
constexpr uint32_t normalisedVersion(uint32_t stored) {
  if (stored < 10 || stored >= 10000) return 0;
  return stored < 100 ? stored / 10 * 100 + stored % 10 : stored;
}

// The pyvers a package for `version` carries: the Python 2 form before 3.0.
constexpr uint32_t storedVersion(uint32_t version) {
  return version < 300 ? version / 100 * 10 + version % 100 : version;
}

// The length of a compiled module's header before its marshal data: magic
// and time stamp up to 3.2; the source size as well from 3.3; the flags
// word as well from 3.7.
constexpr uint32_t compiledHeaderLength(uint32_t version) {
  return version >= 307 ? 16 : version >= 303 ? 12 : 8;
}

// The file name of the interpreter library for `version`: "libpython",
// major "." minor, the "m" (pymalloc) that 3.2 to 3.7 put in it, and
// ".so.1.0".
inline std::string libraryName(uint32_t version) {
  uint32_t major = version / 100, minor = version % 100;
  bool m = major == 3 && minor >= 2 && minor <= 7;
  return "libpython" + std::to_string(major) + "." + std::to_string(minor) + (m ? "m" : "") +
         ".so.1.0";
}

// The versions packages are built for, oldest first. The launcher runs a
// package of any well-formed version whose library it finds; these are
// the ones the build tool writes.
constexpr uint32_t kSupportedVersions[] = {207, 306, 307, 308, 309, 310, 311, 312, 313};

constexpr bool storedFormsRoundTrip() {
  for (uint32_t v : kSupportedVersions)
    if (normalisedVersion(storedVersion(v)) != v) return false;
  return true;
}
static_assert(storedFormsRoundTrip(), "every supported version survives the cookie");

}  // namespace zot
