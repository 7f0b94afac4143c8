// The model of zlib's rules against zlib itself: it accepts exactly the
// streams zlib's inflate accepts (the check value aside). Each point where
// libdeflate, which the first phase inflates with, is laxer has a
// hand-built stream that the table records libdeflate accepting; where both
// accept a stream they give the same bytes. Many mutated streams find the
// rest.
#include "deflatecheck.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deflatekit.h"

using namespace deflatekit;

namespace {

struct ZlibOutcome {
  bool accepted = false;    // one whole stream, every byte used, check value right
  bool structural = false;  // the same, whatever the check value
  std::string out;
};

// zlib's inflate on the whole of `z`, into room for any stream of its size.
ZlibOutcome zlibInflate(const std::string &z) {
  ZlibOutcome r;
  char *room = scratch(inflateBound(z.size()));
  z_stream zs{};
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef *>(room);
  zs.avail_out = static_cast<uInt>(inflateBound(z.size()));
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit");
  int rc = inflate(&zs, Z_FINISH);
  bool whole = zs.avail_in == 0;
  bool badCheck = rc == Z_DATA_ERROR && zs.msg && strcmp(zs.msg, "incorrect data check") == 0;
  r.accepted = rc == Z_STREAM_END && whole;
  r.structural = (rc == Z_STREAM_END || badCheck) && whole;
  r.out.assign(room, zs.total_out);
  inflateEnd(&zs);
  return r;
}

// libdeflate's zlib decoder alone on `z`, into room for any stream.
bool libdeflateZlib(const std::string &z, std::string &out) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  char *room = scratch(inflateBound(z.size()));
  size_t used = 0, made = 0;
  libdeflate_result rc = libdeflate_zlib_decompress_ex(d, z.data(), z.size(), room,
                                                       inflateBound(z.size()), &used, &made);
  libdeflate_free_decompressor(d);
  out.assign(room, made);
  return rc == LIBDEFLATE_SUCCESS && used == z.size();
}

bool checkPasses(const std::string &z) {
  return zot::zlibWouldAccept(reinterpret_cast<const unsigned char *>(z.data()), z.size());
}

// The model agrees with zlib, and where libdeflate and zlib both accept
// the stream they give the same bytes. Returns whether libdeflate took it.
bool compare(const std::string &z, const std::string &what) {
  ZlibOutcome ref = zlibInflate(z);
  EXPECT_EQ(checkPasses(z), ref.structural) << what;
  std::string lib;
  bool libTook = libdeflateZlib(z, lib);
  if (libTook && ref.accepted) {
    EXPECT_TRUE(lib == ref.out) << what << ": other bytes than zlib's";
  }
  return libTook;
}

// A zlib header with the given first byte and flags, its check made right.
std::string header(unsigned cmf, unsigned flags) {
  unsigned flg = flags & 0xe0;
  flg += (31 - (cmf * 256 + flg) % 31) % 31;
  return {static_cast<char>(cmf), static_cast<char>(flg)};
}

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "word" + std::to_string(i * 7919 % 1000) + ' ';
  s.resize(n);
  return s;
}

// A dynamic block's codes for the data: literal/length code `lit`,
// distance code `dist`.
struct Codes {
  std::vector<uint8_t> lit, dist;
  std::vector<unsigned> litCodes = canonical(lit), distCodes = canonical(dist);
  void l(BitWriter &w, unsigned s) const { w.code(litCodes[s], lit[s]); }
  void d(BitWriter &w, unsigned s) const { w.code(distCodes[s], dist[s]); }
};

// 'a', 'b', end of block and length 3, two bits each; distances 1 and 2,
// one bit each.
const Codes kPlain{lengths(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}),
                   lengths(2, {{0, 1}, {1, 1}})};

// A final dynamic block with `codes`, written one length per item, then
// "ab", a match of 3 at distance 2 and the end.
std::string dynamicBlock(const Codes &c) {
  BitWriter w;
  dynamicFor(c.lit, c.dist).write(w, true);
  c.l(w, 'a');
  c.l(w, 'b');
  c.l(w, 257);
  c.d(w, 1);
  c.l(w, 256);
  return w.finish();
}

// A final dynamic block whose distance code is one code of one bit: "a",
// then a match of 3 whose distance is the bit `pattern`.
std::string oneBitDistance(unsigned pattern) {
  Codes c{kPlain.lit, lengths(1, {{0, 1}})};
  BitWriter w;
  dynamicFor(c.lit, c.dist).write(w, true);
  c.l(w, 'a');
  c.l(w, 257);
  w.code(pattern, 1);
  c.l(w, 256);
  return w.finish();
}

// A final dynamic block whose header is `d`, with kPlain's data.
std::string withHeader(const Dynamic &d) {
  BitWriter w;
  d.write(w, true);
  kPlain.l(w, 'a');
  kPlain.l(w, 'b');
  kPlain.l(w, 256);
  return w.finish();
}

}  // namespace

TEST(DeflateCheck, EachRuleOfZlibAgainstZlibAndLibdeflate) {
  const std::string far(50000, 'q');
  const std::string zl = "\x78\x9c";
  std::vector<uint8_t> cl1 = lengths(19, {{18, 1}});
  std::vector<uint8_t> clShort = lengths(19, {{0, 2}, {1, 2}, {2, 2}});
  std::vector<uint8_t> clOver = fullCodeLengthCode();
  clOver[0] = 3;

  struct Case {
    const char *what;
    std::string stream;
    bool libdeflate;  // libdeflate alone accepts it
    bool zlib;        // zlib accepts it
  };
  std::vector<Case> cases = {
      {"fixed block: literals and a match", zlibWrap(fixedMatch(257, 0)), true, true},
      {"fixed block: length symbol 286", zlibWrap(fixedMatch(286, 0)), true, false},
      {"fixed block: length symbol 287", zlibWrap(fixedMatch(287, 0)), true, false},
      {"fixed block: distance symbol 29, 24577 back", zlibWrap(fixedMatch(257, 29, far)), true,
       true},
      {"fixed block: distance symbol 30, 32769 back", zlibWrap(fixedMatch(257, 30, far)), true,
       false},
      {"fixed block: distance symbol 31, 49153 back", zlibWrap(fixedMatch(257, 31, far)), true,
       false},
      {"fixed block: a distance past the start", zlibWrap(fixedMatch(257, 3)), false, false},
      {"dynamic block", zlibWrap(dynamicBlock(kPlain)), true, true},
      {"dynamic block: 287 literal/length codes",
       zlibWrap(
           dynamicBlock({lengths(287, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}), kPlain.dist})),
       true, false},
      {"dynamic block: 288 literal/length codes",
       zlibWrap(
           dynamicBlock({lengths(288, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}), kPlain.dist})),
       true, false},
      {"dynamic block: 31 distance codes",
       zlibWrap(dynamicBlock({kPlain.lit, lengths(31, {{0, 1}, {1, 1}})})), true, false},
      {"dynamic block: 32 distance codes",
       zlibWrap(dynamicBlock({kPlain.lit, lengths(32, {{0, 1}, {1, 1}})})), true, false},
      {"dynamic block: 30 distance codes",
       zlibWrap(dynamicBlock({kPlain.lit, lengths(30, {{0, 1}, {1, 1}})})), true, true},
      {"literal/length code over-subscribed",
       zlibWrap(
           dynamicBlock({lengths(258, {{'a', 1}, {'b', 2}, {256, 2}, {257, 2}}), kPlain.dist})),
       false, false},
      {"literal/length code incomplete",
       zlibWrap(
           dynamicBlock({lengths(258, {{'a', 2}, {'b', 3}, {256, 2}, {257, 2}}), kPlain.dist})),
       false, false},
      {"literal/length code without end of block",
       zlibWrap(
           dynamicBlock({lengths(258, {{'a', 2}, {'b', 2}, {'c', 2}, {257, 2}}), kPlain.dist})),
       false, false},
      {"distance code over-subscribed",
       zlibWrap(dynamicBlock({kPlain.lit, lengths(3, {{0, 1}, {1, 1}, {2, 1}})})), false, false},
      {"distance code incomplete",
       zlibWrap(dynamicBlock({kPlain.lit, lengths(3, {{0, 2}, {1, 1}})})), false, false},
      {"code-length code of one one-bit code", zlibWrap(withHeader({258, 1, 19, cl1, {{18, 127}}})),
       false, false},
      {"code-length code incomplete",
       zlibWrap(withHeader({258, 1, 19, clShort, {{0, 0}, {1, 0}, {2, 0}}})), false, false},
      {"code-length code over-subscribed", zlibWrap(withHeader({258, 2, 19, clOver, {}})), false,
       false},
      {"a repeat before any length",
       zlibWrap(withHeader({258, 2, 19, fullCodeLengthCode(), {{16, 0}}})), false, false},
  };

  // One distance code of one bit: "0" is distance 1, "1" is no code.
  for (unsigned pattern : {0u, 1u})
    cases.push_back(
        {pattern ? "one one-bit distance code, pattern 1" : "one one-bit distance code, pattern 0",
         zlibWrap(oneBitDistance(pattern)), true, pattern == 0});
  // One literal/length code (end of block) of one bit, then a fixed block.
  for (unsigned pattern : {0u, 1u}) {
    BitWriter w;
    Codes c{lengths(257, {{256, 1}}), lengths(2, {{0, 1}, {1, 1}})};
    dynamicFor(c.lit, c.dist).write(w, false);
    w.code(pattern, 1);
    blockHeader(w, true, 1);
    fixedLiterals(w, "xyz");
    fixedLit(w, 256);
    cases.push_back({pattern ? "one one-bit literal/length code, pattern 1"
                             : "one one-bit literal/length code, pattern 0",
                     zlibWrap(w.finish()), true, pattern == 0});
  }
  // No distance codes at all: literals only pass, a match does not.
  for (bool match : {false, true}) {
    Codes c{kPlain.lit, lengths(1, {})};
    BitWriter w;
    dynamicFor(c.lit, c.dist).write(w, true);
    c.l(w, 'a');
    c.l(w, 'b');
    if (match) {
      c.l(w, 257);
      w.bits(0, 1);
    }
    c.l(w, 256);
    cases.push_back({match ? "empty distance code, a match" : "empty distance code, literals only",
                     zlibWrap(w.finish()), true, !match});
  }
  // Runs of code lengths: exactly to the end, and past it.
  for (unsigned extra : {17u, 20u}) {
    Dynamic d = dynamicFor(kPlain.lit, lengths(2, {{0, 1}, {1, 1}}));
    d.ndist = 30;
    d.items.emplace_back(18, extra);  // 11 + extra zeros; 28 remain
    cases.push_back(
        {extra == 17 ? "a run of zeros to the last length" : "a run of zeros past the last length",
         zlibWrap(withHeader(d)), true, extra == 17});
  }
  {
    BitWriter v;
    storedBlock(v, false, "stored ");
    blockHeader(v, false, 1);
    fixedLiterals(v, "fixed ");
    fixedLit(v, 256);
    dynamicFor(kPlain.lit, kPlain.dist).write(v, true);
    kPlain.l(v, 'a');
    kPlain.l(v, 256);
    cases.push_back({"stored, fixed and dynamic blocks", zlibWrap(v.finish()), true, true});

    BitWriter s;
    blockHeader(s, true, 0);
    s.align().bits(5, 16).bits(0xfffb, 16).bytes("12345");
    cases.push_back({"stored block, NLEN not the complement", zlibWrap(s.finish()), false, false});
    BitWriter e;
    storedBlock(e, true, "");
    cases.push_back({"empty stored block", zlibWrap(e.finish()), true, true});
    BitWriter t;
    blockHeader(t, true, 3);
    cases.push_back({"block type 3", zlibWrap(t.finish()), false, false});
    BitWriter l;
    blockHeader(l, true, 0);
    l.align().bits(50, 16).bits(~50u & 0xffff, 16).bytes("short");
    cases.push_back(
        {"stored block longer than the stream", zl + l.finish() + be32(1), false, false});
  }
  // The zlib header, and the stream as a whole.
  const std::string fixed = fixedMatch(257, 0);
  std::string good = zlibWrap(fixed);
  cases.push_back({"header with a preset dictionary", header(0x78, 0x20) + be32(1) + good.substr(2),
                   false, false});
  cases.push_back({"header: a 64 KiB window", zlibWrap(fixed, header(0x88, 0)), false, false});
  cases.push_back({"header: not deflate", zlibWrap(fixed, header(0x77, 0)), false, false});
  cases.push_back({"header: check wrong", zlibWrap(fixed, "\x78\x9d"), false, false});
  cases.push_back({"header: a 256-byte window, a match 769 back",
                   zlibWrap(fixedMatch(257, 19, std::string(2000, 'w')), header(0x08, 0)), true,
                   true});
  cases.push_back({"a byte after the check value", good + "x", false, false});
  cases.push_back({"the check value cut", good.substr(0, good.size() - 1), false, false});
  cases.push_back(
      {"the last block cut", zl + fixed.substr(0, fixed.size() - 1) + be32(1), false, false});
  cases.push_back({"nothing", "", false, false});

  for (const Case &c : cases) {
    EXPECT_EQ(compare(c.stream, c.what), c.libdeflate) << c.what << ": libdeflate alone";
    EXPECT_EQ(zlibInflate(c.stream).accepted, c.zlib) << c.what << ": zlib";
  }
}

TEST(DeflateCheck, MutatedStreamsAgainstZlib) {
  // Streams of every block kind, from zlib at several levels, flushed into
  // several blocks, and the hand-built edge streams, each mutated many
  // times: bits flipped, bytes set, inserted, removed, the stream cut. Half
  // of the mutants get the check value of what libdeflate decodes from
  // them, so that the check value does not hide a difference.
  std::vector<std::string> seeds;
  for (int level : {0, 1, 6, 9}) {
    for (size_t n : {size_t{40}, size_t{3000}}) {
      uLongf cap = compressBound(static_cast<uLong>(n));
      std::string z(cap, '\0');
      std::string t = text(n);
      compress2(reinterpret_cast<Bytef *>(z.data()), &cap,
                reinterpret_cast<const Bytef *>(t.data()), t.size(), level);
      z.resize(cap);
      seeds.push_back(z);
    }
  }
  {
    // Blocks of every kind in one stream: a flush between parts.
    z_stream zs{};
    deflateInit(&zs, 6);
    std::string out(20000, '\0');
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    std::string parts[] = {text(500), "tiny", text(2000), ""};
    int flushes[] = {Z_FULL_FLUSH, Z_SYNC_FLUSH, Z_PARTIAL_FLUSH, Z_FINISH};
    for (size_t i = 0; i < 4; ++i) {
      if (i == 2) deflateParams(&zs, 0, Z_DEFAULT_STRATEGY);
      zs.next_in = reinterpret_cast<Bytef *>(parts[i].data());
      zs.avail_in = static_cast<uInt>(parts[i].size());
      deflate(&zs, flushes[i]);
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    seeds.push_back(out);
  }
  seeds.push_back(zlibWrap(fixedMatch(286, 0)));
  seeds.push_back(zlibWrap(fixedMatch(257, 30, std::string(33000, 'q'))));
  seeds.push_back(zlibWrap(dynamicBlock(kPlain)));
  seeds.push_back(zlibWrap(oneBitDistance(1)));

  std::mt19937 rng(17);
  auto below = [&rng](size_t n) {
    return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0;
  };
  size_t libdeflateOnly = 0, zlibTook = 0;
  for (size_t round = 0; round < 1500; ++round) {
    for (const std::string &seed : seeds) {
      std::string m = seed;
      for (size_t k = 0, edits = 1 + below(3); k < edits && !m.empty(); ++k) {
        switch (below(5)) {
          case 0: {
            size_t at = below(m.size());
            m[at] = static_cast<char>(m[at] ^ (1 << below(8)));
            break;
          }
          case 1:
            m[below(m.size())] = static_cast<char>(below(256));
            break;
          case 2:
            m.insert(below(m.size() + 1), 1, static_cast<char>(below(256)));
            break;
          case 3:
            m.erase(below(m.size()), 1);
            break;
          default:
            m.resize(below(m.size()));
        }
      }
      if (round % 2 == 0 && m.size() > 6) {
        std::string out;
        size_t used = 0;
        std::string raw = m.substr(2, m.size() - 6);
        if (libdeflateRaw(raw, out, used))
          m = m.substr(0, 2) + raw.substr(0, used) +
              be32(libdeflate_adler32(1, out.data(), out.size()));
      }
      std::string what =
          "mutant " + std::to_string(round) + " of a " + std::to_string(seed.size()) + "-byte seed";
      bool lib = compare(m, what);
      bool z = zlibInflate(m).accepted;
      libdeflateOnly += lib && !z;
      zlibTook += z;
      if (testing::Test::HasFailure()) return;
    }
  }
  // The mutants reach both sides of every difference.
  EXPECT_GT(libdeflateOnly, 0u);
  EXPECT_GT(zlibTook, 1000u);
}
