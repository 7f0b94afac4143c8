// The facts zot_contract prints are those the launcher acts on: packages
// written from the printed values alone (magic, type codes, storage forms,
// key length, versions) run in both phases, the work path arrives in the
// printed variable, the cache lies below the printed root, module archives
// go on sys.path with the printed separator, and every printed version
// loads the printed library and reads the printed header length.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

// What zot_contract printed: NAME -> VALUE, and the fields of the version
// lines after their name, in order.
struct Printed {
  std::map<std::string, std::string> facts;
  std::vector<std::vector<std::string>> versions;

  const std::string &operator[](const std::string &name) const { return facts.at(name); }
  // A type code or a character fact.
  char code(const std::string &name) const { return facts.at(name).at(0); }
  // A storage form.
  char form(const std::string &name) const {
    return static_cast<char>(std::stoi(facts.at("form." + name)));
  }
};

Printed printed() {
  Result r = run({contractProgram(), {contractProgram()}, "/", {}});
  EXPECT_EQ(r.status, 0) << r.err;
  Printed p;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name;
    if (name == "version") {
      std::vector<std::string> v;
      while (fields >> value) v.push_back(value);
      p.versions.push_back(v);
      continue;
    }
    EXPECT_EQ(line.find(' '), name.size()) << line;
    value = line.substr(name.size() + 1);
    EXPECT_TRUE(p.facts.emplace(name, value).second) << "printed twice: " << line;
  }
  return p;
}

std::string fromHex(const std::string &hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// A package in the printed format: its magic is the printed one.
Package printedPackage(const Printed &facts) {
  Package p;
  p.magic = fromHex(facts["cookie.magic"]);
  EXPECT_EQ(p.magic.size(), 8u);
  p.key = std::string(static_cast<size_t>(std::stoi(facts["key.length"])), 'k');
  return p;
}

}  // namespace

TEST(Contract, TheFirstPhaseWritesThePrintedTypesBelowThePrintedCacheRoot) {
  Printed facts = printed();
  const std::string key(40, 'a');
  Package p = printedPackage(facts);
  p.add(facts.code("type.binary"), "lib/one.so", "one", facts.form("zlib"));
  p.add(facts.code("type.data"), "two", "two", facts.form("plain"));
  p.add(facts.code("type.archive_file"), "three.zip", "three");
  p.add(facts.code("type.cache_key"), key, "");
  // The stand-in's second phase runs this script: the work path arrives in
  // the printed variable.
  p.add(facts.code("type.script"), "sh",
        script("echo \"$" + facts["env.pass2"] + "\"; cd \"$" + facts["env.pass2"] +
               "\" && cat lib/one.so two three.zip"));
  TempDir dir;
  p.appendTo(standin(), dir / "app");
  Result r = run({dir / "app",
                  {dir / "app"},
                  "/",
                  {{"XDG_CACHE_HOME", dir / "cache"}, {facts["env.pass2"], std::nullopt}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir / "cache/" + facts["cache.root"] + "/" + key + "/\nonetwothree");
}

TEST(Contract, TheSecondPhaseRunsThePrintedTypesAndForms) {
  Printed facts = printed();
  SecondPhase sp;
  Package p = printedPackage(facts);
  p.add(facts.code("type.option"), "v", "");
  // Compiled modules: a header (with the stand-in's magic number), then
  // code ('c').
  const std::string compiled = "HEAD" + std::string(16, 'c');
  p.add(facts.code("type.module"), "alpha", compiled, facts.form("zlib"));
  p.add(facts.code("type.module_alt"), "beta", compiled);
  // Where the archive's data starts in the file.
  size_t zipAt = readFile(zotrun()).size();
  for (const Entry &e : p.entries) zipAt += e.stored.size();
  p.add(facts.code("type.module_archive"), "lib.zip", "zip");
  // The stand-in's cipher hands the text back: the key, then the stream.
  const std::string text = script("print 1");
  p.addRaw(facts.code("type.script"), "main", p.key + zlibCompress(text), text.size(),
           facts.form("aes"));
  sp.install(p, fakePython("full"));
  Result r = run({sp.app(), {sp.app()}, "/", {{facts["env.pass2"], sp.work}}});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string &call :
       {std::string("verbose=1"), std::string("PyImport_ExecCodeModule alpha\n"),
        std::string("PyImport_ExecCodeModule beta\n"),
        "sys.path.append(r\"" + sp.app() + facts["archive.item_separator"] + std::to_string(zipAt) +
            "\")",
        ".pop('" + facts["env.pass2"] + "', None)", std::string("PyRun_SimpleString [print 1]\n")})
    EXPECT_NE(r.out.find(call), std::string::npos) << call << "\n" << r.out;
}

TEST(Contract, EveryPrintedVersionLoadsItsLibraryAndReadsItsHeaderLength) {
  Printed facts = printed();
  ASSERT_FALSE(facts.versions.empty());
  for (const std::vector<std::string> &v : facts.versions) {
    ASSERT_EQ(v.size(), 4u);
    const std::string &version = v[0], &pyvers = v[1], &library = v[2], &header = v[3];
    EXPECT_TRUE(library.starts_with("libpython" + version)) << library;
    SecondPhase sp("home", "work");
    Package p = printedPackage(facts);
    p.pyvers = std::stoi(pyvers);
    // A compiled module shorter than any header.
    p.add(facts.code("type.module"), "mod", "c");
    p.appendTo(zotrun(), sp.app());
    writeFile(sp.work + library, readFile(fakePython("full")), 0755);
    Result r = run({sp.app(), {sp.app()}, "/", {{facts["env.pass2"], sp.work}}});
    EXPECT_EQ(r.status, 255) << version << "\n" << r.out;
    EXPECT_NE(r.out.find("compiled module mod is shorter than its " + header + "-byte header\n"),
              std::string::npos)
        << version << "\n"
        << r.out;
  }
}
