// zot_contract: prints every fact the launcher shares with the build tool,
// one "NAME VALUE" line each, taken from the launcher's own constants
// (contract.h). The build tool's tests compare these lines with the tool's
// own copy of each fact.
//
// Values: the magic as the hexadecimal digits of its bytes, numbers in
// decimal, characters and names as they are. One "version" line per
// supported interpreter version, oldest first: MAJOR.MINOR, the cookie's
// pyvers, the interpreter library's file name and the compiled-module
// header length.
#include <cstdio>

#include "contract.h"

int main() {
  printf("cookie.magic ");
  for (char byte : zot::kMagic) printf("%02x", static_cast<unsigned char>(byte));
  printf("\n");
  printf("cookie.size %u\n", zot::kCookieSize);
  printf("toc.fixed %u\n", zot::kTocFixed);
  const struct {
    const char *name;
    int value;
  } forms[] = {{"plain", zot::kStored}, {"zlib", zot::kCompressed}, {"aes", zot::kEncrypted}};
  for (const auto &f : forms) printf("form.%s %d\n", f.name, f.value);
  printf("key.length %u\n", zot::kKeyLen);
  const struct {
    const char *name;
    char code;
  } types[] = {{"binary", zot::kBinary},
               {"data", zot::kDataFile},
               {"archive_file", zot::kArchiveFile},
               {"option", zot::kOption},
               {"module", zot::kModule},
               {"module_alt", zot::kModuleAlt},
               {"module_archive", zot::kModuleArchive},
               {"script", zot::kScript},
               {"cache_key", zot::kCacheKey}};
  for (const auto &t : types) printf("type.%s %c\n", t.name, t.code);
  printf("cache.root %s\n", zot::kCacheRoot);
  printf("env.pass2 %s\n", zot::kPass2);
  printf("env.package %s %s\n", zot::kPackageVariable, zot::kRunningFile);
  printf("archive.item_separator %c\n", zot::kItemSeparator);
  for (uint32_t v : zot::kSupportedVersions)
    printf("version %u.%u %u %s %u\n", v / 100, v % 100, zot::storedVersion(v),
           zot::libraryName(v).c_str(), zot::compiledHeaderLength(v));
  return 0;
}
