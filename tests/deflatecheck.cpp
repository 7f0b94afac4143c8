// A walk through a zlib stream that applies zlib's inflate rules to every
// header, code description and symbol, and writes nothing.
//
// The format. A zlib stream (RFC 1950) is a two-byte header, deflate data
// (RFC 1951) and the Adler-32 of the inflated bytes, four bytes big-endian.
// The header's first byte holds the method (low four bits, 8 = deflate)
// and the window size (high four bits, at most 7: 32 KiB); the second holds
// the preset-dictionary flag (0x20); both read as one big-endian number
// are a multiple of 31. Deflate data is a sequence of blocks read as bits,
// least significant bit of each byte first; each block starts with a bit
// "last block" and two bits of type:
// - 0, stored: the rest of the byte is skipped, then LEN and its one's
//   complement NLEN (16 bits each, little-endian) and LEN bytes as they are;
// - 1, fixed codes: literal/length symbols 0-143 have 8-bit codes, 144-255
//   9 bits, 256-279 7 bits, 280-287 8 bits; distance symbols 0-31 5 bits;
// - 2, dynamic codes: HLIT (5 bits, 257 + n literal/length codes), HDIST
//   (5 bits, 1 + n distance codes), HCLEN (4 bits, 4 + n code-length code
//   lengths, 3 bits each, in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3
//   13 2 14 1 15), then the HLIT + HDIST code lengths in that code: 0-15 a
//   length, 16 the previous length 3-6 times (2 extra bits), 17 zero 3-10
//   times (3 bits), 18 zero 11-138 times (7 bits);
// - 3: reserved.
// A Huffman code is canonical: codes of one length are consecutive in
// symbol order, shorter codes first; a code's bits come most significant
// first. In a block, symbols 0-255 are literal bytes, 256 ends the block,
// 257-285 are lengths 3-258 (with extra bits), each followed by a distance
// symbol 0-29 for distances 1-32768 (with extra bits).
//
// What zlib refuses, and so this walk: a header whose check, method or
// window size is wrong, or that asks for a preset dictionary; block type
// 3; a stored block whose NLEN is not ~LEN; more than 286 literal/length or
// 30 distance codes; a code-length code that is over-subscribed or
// incomplete; a repeat (16) with no previous length, or a run past the
// HLIT + HDIST lengths; a literal/length code without a code for 256; a
// literal/length or distance code that is over-subscribed, or incomplete
// unless it is a single code of one bit (the bit pattern "1" is then
// invalid); a distance code with no codes at all, when a distance is read;
// literal/length symbols 286 and 287 and distance symbols 30 and 31 (fixed
// blocks can write them); a distance further back than the bytes produced;
// data that ends before the last block does; and, for a whole stream, any
// byte but the four of the check value after the last block. libdeflate
// accepts some of these: symbols 286, 287, 30 and 31, more than 286 or 30
// codes, the pattern "1" of a one-code code, a distance from an empty
// distance code, a run past the code lengths.
//
// The walk decodes with an 11-bit table per code and resolves longer codes
// (and invalid patterns) from the first code of each length; it keeps
// only the count of bytes produced, for the distance rule. A block's end is
// found only by decoding its every symbol, so the walk costs about as much
// as inflating: too much for the first phase, which takes libdeflate's
// result as it is.
#include "deflatecheck.h"

#include <cstdint>
#include <cstring>

namespace zot {

namespace {

constexpr unsigned kMaxBits = 15;    // longest code
constexpr unsigned kTableBits = 11;  // codes resolved by one lookup
constexpr unsigned kMaxLitLen = 286, kMaxDist = 30;
// A table entry: the bits to take (low six bits: the code and, for a length
// or a distance, its extra bits), the symbol (from bit 8), the code's own
// length (from bit 17) and, in a literal/length code, 1 from bit 24 for a
// literal; 0 when the code is longer than the table resolves, or no code
// has these bits.
using Entry = uint32_t;
constexpr unsigned kSymbolShift = 8, kSymbolMask = 0x1ff, kCodeShift = 17, kLiteralShift = 24;

// Each byte with its bits in the opposite order.
constexpr struct Reversed {
  uint8_t v[256] = {};
  constexpr Reversed() {
    for (unsigned i = 0; i < 256; ++i)
      for (unsigned b = 0; b < 8; ++b)
        v[i] = static_cast<uint8_t>(v[i] | ((i >> b) & 1) << (7 - b));
  }
  constexpr uint8_t operator[](unsigned i) const { return v[i]; }
} kReversed;

// The bits of a byte range, least significant first. Past the end, zeros
// are supplied and counted, so that reading them is seen.
class Bits {
 public:
  Bits(const unsigned char *p, const unsigned char *end) : p_(p), end_(end) {}

  // At least 56 bits in the buffer.
  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t word;
      memcpy(&word, p_, sizeof word);  // little-endian host
      buf_ |= word << n_;
      p_ += (63 - n_) >> 3;
      n_ |= 56;
      return;
    }
    while (n_ <= 56) {
      if (p_ < end_)
        buf_ |= uint64_t{*p_++} << n_;
      else
        pad_ += 8;
      n_ += 8;
    }
  }
  uint64_t peek() const { return buf_; }
  // n is at most 63: the mask costs nothing, the shift takes the count as
  // it is.
  void drop(unsigned n) {
    buf_ >>= n & 63;
    n_ -= n;
  }
  // The next n bits (n <= 16), taken.
  unsigned take(unsigned n) {
    auto v = static_cast<unsigned>(buf_ & ((uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }
  // Whether any bit past the end was taken.
  bool overrun() const { return n_ < pad_; }
  // To the next byte boundary.
  void align() { drop((n_ - pad_) & 7); }
  // The byte position of the next unread bit (at a byte boundary).
  size_t position(const unsigned char *start) const {
    return static_cast<size_t>(p_ - start) - (n_ - pad_) / 8;
  }
  void restart(const unsigned char *p) {
    p_ = p;
    buf_ = 0;
    n_ = pad_ = 0;
  }

 private:
  const unsigned char *p_, *end_;
  uint64_t buf_ = 0;
  unsigned n_ = 0;    // bits in buf_, real and supplied
  unsigned pad_ = 0;  // of those, the supplied zeros (the top ones)
};

enum class Kind { kCodeLengths, kLitLen, kDistance };

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A canonical Huffman code as zlib's inflate builds and accepts it.
struct Code {
  uint16_t count[kMaxBits + 1];   // codes of each length
  uint16_t first[kMaxBits + 1];   // the first code of each length
  uint16_t offset[kMaxBits + 2];  // where each length's symbols start in `symbol`
  uint16_t symbol[288];           // symbols in code order
  Entry table[1u << kTableBits];
  Kind kind_;
  Entry literalFlag;  // in the entry of a literal

  // False where zlib refuses the lengths as a code of this kind.
  bool build(const uint8_t *lens, unsigned n, Kind kind) {
    memset(count, 0, sizeof count);
    for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    unsigned max = kMaxBits;
    while (max > 0 && count[max] == 0) --max;
    memset(table, 0, sizeof table);
    kind_ = kind;
    literalFlag = kind == Kind::kLitLen ? 1u << kLiteralShift : 0;
    // No codes: every pattern is invalid. A code-length code without codes
    // makes every length 0, so the block lacks an end-of-block code.
    if (max == 0) return kind != Kind::kCodeLengths;
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;  // over-subscribed
    }
    // Incomplete: only a single one-bit code, and not for code lengths.
    if (left > 0 && (kind == Kind::kCodeLengths || max != 1)) return false;

    uint16_t offs[kMaxBits + 2];
    offs[1] = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
    memcpy(offset, offs, sizeof offset);
    unsigned next[kMaxBits + 1];
    unsigned code = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
      first[len] = static_cast<uint16_t>(code);
    }
    for (unsigned s = 0; s < n; ++s) {
      unsigned len = lens[s];
      if (len == 0) continue;
      symbol[offs[len]++] = static_cast<uint16_t>(s);
      unsigned c = next[len]++;
      if (len > kTableBits) continue;
      unsigned rev = 0;
      for (unsigned i = 0; i < len; ++i) rev |= ((c >> i) & 1) << (len - 1 - i);
      for (unsigned i = rev; i < (1u << kTableBits); i += 1u << len) table[i] = entry(s, len);
    }
    return true;
  }

  Entry entry(unsigned s, unsigned len) const {
    unsigned extra = 0;
    if (kind_ == Kind::kLitLen && s > 256 && s < kMaxLitLen) extra = kLengthExtra[s - 257];
    if (kind_ == Kind::kDistance && s < kMaxDist) extra = kDistExtra[s];
    return s << kSymbolShift | (len + extra) | len << kCodeShift | (s < 256 ? literalFlag : 0);
  }

  // The entry of the code the bits `b` start with (0: no code).
  Entry find(uint64_t b) const {
    Entry e = table[b & ((1u << kTableBits) - 1)];
    return e != 0 ? e : findLong(b);
  }

  // A code longer than the table resolves, or a pattern with no code: the
  // next 15 bits, most significant first, against the first code of each
  // longer length.
  Entry findLong(uint64_t b) const {
    auto low = static_cast<unsigned>(b & 0x7fff);
    unsigned code = unsigned{kReversed[low & 0xff]} << 7 | kReversed[low >> 8] >> 1;
    for (unsigned len = kTableBits + 1; len <= kMaxBits; ++len) {
      unsigned c = code >> (kMaxBits - len);
      if (c - first[len] < count[len]) return entry(symbol[offset[len] + c - first[len]], len);
    }
    return 0;
  }

  // The next symbol, taken from `bits`; -1 for a pattern with no code.
  int decode(Bits &bits) const {
    Entry e = find(bits.peek());
    if (e == 0) return -1;
    bits.drop(e >> kCodeShift & 15);
    return static_cast<int>(e >> kSymbolShift & kSymbolMask);
  }
};

constexpr uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// The two codes of a fixed block, all 288 and 32 symbols: the reserved
// ones are refused where they are decoded.
struct FixedCodes {
  Code lit, dist;
  FixedCodes() {
    uint8_t lens[288];
    memset(lens, 8, 144);
    memset(lens + 144, 9, 112);
    memset(lens + 256, 7, 24);
    memset(lens + 280, 8, 8);
    lit.build(lens, 288, Kind::kLitLen);
    memset(lens, 5, 32);
    dist.build(lens, 32, Kind::kDistance);
  }
};

// Reads a dynamic block's code descriptions into lit and dist.
bool readDynamic(Bits &bits, Code &lit, Code &dist) {
  bits.refill();
  unsigned nlen = 257 + bits.take(5), ndist = 1 + bits.take(5), ncode = 4 + bits.take(4);
  if (nlen > kMaxLitLen || ndist > kMaxDist) return false;
  uint8_t lens[kMaxLitLen + kMaxDist] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    bits.refill();
    lens[kLengthOrder[i]] = static_cast<uint8_t>(bits.take(3));
  }
  Code &codes = dist;  // free until the distance code is built
  if (!codes.build(lens, 19, Kind::kCodeLengths)) return false;
  memset(lens, 0, 19);
  unsigned have = 0;
  while (have < nlen + ndist) {
    bits.refill();
    int sym = codes.decode(bits);
    if (sym < 0) return false;
    if (sym < 16) {
      lens[have++] = static_cast<uint8_t>(sym);
    } else {
      uint8_t value = 0;
      unsigned copy = 0;
      if (sym == 16) {
        if (have == 0) return false;
        value = lens[have - 1];
        copy = 3 + bits.take(2);
      } else if (sym == 17) {
        copy = 3 + bits.take(3);
      } else {
        copy = 11 + bits.take(7);
      }
      if (have + copy > nlen + ndist) return false;
      memset(lens + have, value, copy);
      have += copy;
    }
    if (bits.overrun()) return false;
  }
  if (lens[256] == 0) return false;  // no end-of-block code
  return lit.build(lens, nlen, Kind::kLitLen) && dist.build(lens + nlen, ndist, Kind::kDistance);
}

// The `n` extra bits that follow the code of entry `e` in the bits `at`.
unsigned extraBits(uint64_t at, Entry e, unsigned n) {
  return static_cast<unsigned>(at >> (e >> kCodeShift & 15)) & ((1u << n) - 1);
}

// Walks one block's symbols up to its end-of-block code. The reader and
// the count are worked on in locals, which stay in registers.
bool walkBlock(Bits &from, const Code &lit, const Code &dist, uint64_t &produced) {
  Bits bits = from;
  uint64_t made = produced;
  for (;;) {
    // Up to three literals on one refill: each takes at most 15 bits.
    bits.refill();
    Entry e = lit.find(bits.peek());
    if (e >> kLiteralShift) {
      bits.drop(e & 63);
      made += e >> kLiteralShift;
      e = lit.find(bits.peek());
      if (e >> kLiteralShift) {
        bits.drop(e & 63);
        made += e >> kLiteralShift;
        e = lit.find(bits.peek());
        if (e >> kLiteralShift) {
          bits.drop(e & 63);
          made += e >> kLiteralShift;
          if (bits.overrun()) return false;
          continue;
        }
      }
    }
    if (e == 0) return false;
    // A length's extra bits go with its code, and a distance's with its:
    // the values are read from the bits as they were.
    uint64_t at = bits.peek();
    bits.drop(e & 63);
    unsigned sym = e >> kSymbolShift & kSymbolMask;
    if (sym == 256) break;
    if (sym >= kMaxLitLen) return false;
    unsigned i = sym - 257;
    unsigned length = kLengthBase[i] + extraBits(at, e, kLengthExtra[i]);
    bits.refill();
    at = bits.peek();
    Entry d = dist.find(at);
    if (d == 0) return false;
    bits.drop(d & 63);
    unsigned j = d >> kSymbolShift & kSymbolMask;
    if (j >= kMaxDist) return false;
    unsigned distance = kDistBase[j] + extraBits(at, d, kDistExtra[j]);
    if (distance > made) return false;
    made += length;
    if (bits.overrun()) return false;
  }
  if (bits.overrun()) return false;
  from = bits;
  produced = made;
  return true;
}

}  // namespace

bool zlibWouldAccept(const unsigned char *data, size_t size) {
  if (size < 2 + 4) return false;
  unsigned header = unsigned{data[0]} << 8 | data[1];
  if (header % 31 != 0 || (data[0] & 15) != 8 || (data[0] >> 4) > 7 || (data[1] & 0x20) != 0)
    return false;
  static const FixedCodes fixed;
  Code lit, dist;
  const unsigned char *end = data + size;
  Bits bits(data + 2, end);
  uint64_t produced = 0;
  bool last = false;
  while (!last) {
    bits.refill();
    last = bits.take(1) != 0;
    switch (bits.take(2)) {
      case 0: {
        bits.align();
        unsigned len = bits.take(16), nlen = bits.take(16);
        if (bits.overrun() || len != (~nlen & 0xffff)) return false;
        size_t at = bits.position(data);
        if (len > size - at) return false;
        bits.restart(data + at + len);
        produced += len;
        break;
      }
      case 1:
        if (!walkBlock(bits, fixed.lit, fixed.dist, produced)) return false;
        break;
      case 2:
        if (!readDynamic(bits, lit, dist) || !walkBlock(bits, lit, dist, produced)) return false;
        break;
      default:
        return false;
    }
  }
  if (bits.overrun()) return false;
  bits.align();
  return bits.position(data) + 4 == size;
}

}  // namespace zot
