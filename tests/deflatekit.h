// Hand-built deflate streams for the tests: a bit writer, the fixed codes,
// canonical codes from lengths, dynamic block headers, and the zlib
// wrapping. Streams are built to break exactly one rule at a time.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace deflatekit {

// Bits least significant first, as deflate packs them.
class BitWriter {
 public:
  // `n` bits of `v`, lowest first (header fields, extra bits).
  BitWriter &bits(unsigned v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit((v >> i) & 1);
    return *this;
  }
  // A Huffman code of `n` bits, most significant first.
  BitWriter &code(unsigned c, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((c >> i) & 1);
    return *this;
  }
  // Up to the next byte boundary with zeros.
  BitWriter &align() {
    while (n_ != 0) bit(0);
    return *this;
  }
  BitWriter &bytes(const std::string &s) {
    align();
    out_ += s;
    return *this;
  }
  std::string finish() {
    align();
    return out_;
  }

 private:
  void bit(unsigned b) {
    if (n_ == 0) out_ += '\0';
    out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (b << n_));
    n_ = (n_ + 1) & 7;
  }
  std::string out_;
  unsigned n_ = 0;
};

// The fixed code of a literal/length symbol (0-287).
inline void fixedLit(BitWriter &w, unsigned sym) {
  if (sym < 144)
    w.code(0x30 + sym, 8);
  else if (sym < 256)
    w.code(0x190 + sym - 144, 9);
  else if (sym < 280)
    w.code(sym - 256, 7);
  else
    w.code(0xc0 + sym - 280, 8);
}

// The fixed code of a distance symbol (0-31).
inline void fixedDist(BitWriter &w, unsigned sym) {
  w.code(sym, 5);
}

// A block header: the last-block bit and the type.
inline void blockHeader(BitWriter &w, bool last, unsigned type) {
  w.bits(last ? 1 : 0, 1).bits(type, 2);
}

// Fixed-block literals.
inline void fixedLiterals(BitWriter &w, const std::string &s) {
  for (char c : s) fixedLit(w, static_cast<unsigned char>(c));
}

// A stored block holding `s`.
inline void storedBlock(BitWriter &w, bool last, const std::string &s) {
  blockHeader(w, last, 0);
  w.align();
  auto n = static_cast<unsigned>(s.size());
  w.bits(n, 16).bits(~n & 0xffff, 16).bytes(s);
}

// A final fixed block: `before` (or, when longer than 3 bytes, stored
// blocks of it first), then a length symbol and a distance symbol
// (with zero extra bits), then the end.
inline std::string fixedMatch(unsigned lenSym, unsigned distSym,
                              const std::string &before = "abc") {
  BitWriter w;
  for (size_t at = 0; before.size() > 3 && at < before.size(); at += 65535)
    storedBlock(w, false, before.substr(at, 65535));
  blockHeader(w, true, 1);
  if (before.size() <= 3) fixedLiterals(w, before);
  fixedLit(w, lenSym);
  w.bits(0, lenSym >= 265 && lenSym < 285 ? (lenSym - 261) / 4 : 0);
  fixedDist(w, distSym);
  w.bits(0, distSym >= 4 && distSym < 30 ? distSym / 2 - 1 : (distSym >= 30 ? 14 : 0));
  fixedLit(w, 256);
  return w.finish();
}

// The canonical codes of a set of code lengths (0: no code).
inline std::vector<unsigned> canonical(const std::vector<uint8_t> &lens) {
  unsigned count[16] = {}, next[16] = {};
  for (uint8_t l : lens) ++count[l];
  count[0] = 0;
  for (unsigned len = 1, c = 0; len < 16; ++len) next[len] = c = (c + count[len - 1]) << 1;
  std::vector<unsigned> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s]) codes[s] = next[lens[s]]++;
  return codes;
}

// Lengths with the given (symbol, length) pairs set, the rest 0.
inline std::vector<uint8_t> lengths(size_t n,
                                    std::initializer_list<std::pair<unsigned, uint8_t>> set) {
  std::vector<uint8_t> lens(n);
  for (auto [s, l] : set) lens[s] = l;
  return lens;
}

// The order in which the code-length code's lengths are written.
constexpr unsigned kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A dynamic block's header: the counts as given (even beyond the format's
// limits), the code-length code `cl` (19 lengths), and `items`, the
// code-length symbols with their extra bits. Leaves the codes for the data.
struct Dynamic {
  unsigned nlen, ndist, ncode = 19;
  std::vector<uint8_t> cl;
  std::vector<std::pair<unsigned, unsigned>> items;

  void write(BitWriter &w, bool last) const {
    blockHeader(w, last, 2);
    w.bits(nlen - 257, 5).bits(ndist - 1, 5).bits(ncode - 4, 4);
    for (unsigned i = 0; i < ncode; ++i) w.bits(cl[kCodeLengthOrder[i]], 3);
    std::vector<unsigned> codes = canonical(cl);
    for (auto [sym, extra] : items) {
      w.code(codes[sym], cl[sym]);
      if (sym == 16) w.bits(extra, 2);
      if (sym == 17) w.bits(extra, 3);
      if (sym == 18) w.bits(extra, 7);
    }
  }
};

// A complete code-length code: symbols 0-12 of 4 bits, 13-18 of 5.
inline std::vector<uint8_t> fullCodeLengthCode() {
  std::vector<uint8_t> cl(19, 5);
  for (unsigned s = 0; s <= 12; ++s) cl[s] = 4;
  return cl;
}

// A dynamic header that writes `lit` and `dist` one length per item.
inline Dynamic dynamicFor(const std::vector<uint8_t> &lit, const std::vector<uint8_t> &dist) {
  Dynamic d{static_cast<unsigned>(lit.size()),
            static_cast<unsigned>(dist.size()),
            19,
            fullCodeLengthCode(),
            {}};
  for (uint8_t l : lit) d.items.emplace_back(l, 0);
  for (uint8_t l : dist) d.items.emplace_back(l, 0);
  return d;
}

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// Room for `n` bytes, reused from call to call.
inline char *scratch(size_t n) {
  static std::vector<char> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

// Room for what any stream of `n` bytes inflates to: deflate yields at
// most 1032 bytes per stored byte.
inline size_t inflateBound(size_t n) {
  return n * 1032 + 1024;
}

// What libdeflate alone makes of raw deflate data: the bytes and the
// number of input bytes used, or false. Tried first with room for a usual
// ratio, then for any.
inline bool libdeflateRaw(const std::string &raw, std::string &out, size_t &used) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  libdeflate_result rc = LIBDEFLATE_INSUFFICIENT_SPACE;
  size_t made = 0;
  char *room = nullptr;
  for (size_t cap : {raw.size() * 8 + 1024, inflateBound(raw.size())}) {
    room = scratch(cap);
    rc = libdeflate_deflate_decompress_ex(d, raw.data(), raw.size(), room, cap, &used, &made);
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) break;
  }
  libdeflate_free_decompressor(d);
  out.assign(room, rc == LIBDEFLATE_SUCCESS ? made : 0);
  return rc == LIBDEFLATE_SUCCESS;
}

// A zlib stream around raw deflate data: `header`, the data, and the check
// value of what libdeflate decodes from it (of nothing where it refuses),
// so that only the deflate rules decide.
inline std::string zlibWrap(const std::string &raw, const std::string &header = "\x78\x9c") {
  std::string out;
  size_t used = 0;
  libdeflateRaw(raw, out, used);
  uint32_t check = libdeflate_adler32(1, out.data(), out.size());
  return header + raw + be32(check);
}

}  // namespace deflatekit
