/*
 * Encodes a text as a QR symbol once, in the constructor, and paints the stored modules on each
 * paint event. The text becomes a bit stream, which picks the smallest version that holds it, is
 * padded to that version's capacity, split into blocks and given Reed-Solomon codewords. The
 * interleaved codewords then go into a Matrix, whose fixed patterns must be drawn first because
 * data placement and masking both skip the cells those patterns claim. Eight masked copies are
 * scored and the one with the lowest penalty is kept.
 */
#include "ui/widgets/qr_code_view.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace varnel::ui {

// The modules are computed from m_data, not from the moved-from parameter, so m_data has to stay
// declared before m_modules in the class.
QrCodeView::QrCodeView(QString data, int size, QWidget* parent)
    : QWidget(parent), m_data(std::move(data)), m_size(size), m_modules(qrModules(m_data)) {
  setObjectName("qrCodeView");
  setFixedSize(sizeHint());
  setAccessibleName(m_data);
}

namespace {

// Error correction level M, versions 1 to 6 (no version information blocks needed): data
// codewords per block, number of blocks, error correction codewords per block.
struct VersionSpec {
  int dataPerBlock;
  int blocks;
  int eccPerBlock;
};
// Indexed by version - 1. Version 4, for example, has 2 blocks of 32 data and 18 correction
// codewords, 100 in all. Every block of a version has the same length here, which the interleaving
// relies on.
constexpr VersionSpec kVersionsM[] = {
    {16, 1, 10}, {28, 1, 16}, {44, 1, 26}, {32, 2, 18}, {43, 2, 24}, {27, 4, 16},
};
constexpr int kMaxVersion = 6;

class BitBuffer {
 public:
  // Appends the low `bits` bits of the value, highest first: append(5, 4) adds 0101. A count of 0
  // adds nothing.
  void append(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) m_bits.push_back(((value >> i) & 1) != 0);
  }
  size_t size() const { return m_bits.size(); }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((m_bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < m_bits.size(); ++i) {
      if (m_bits[i]) out[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
    }
    return out;
  }

 private:
  std::vector<bool> m_bits;
};

// The intermediate result stays below 256: when bit 7 is set, the shift carries into bit 8 and the
// XOR with 0x11D clears it again. For example, 0x80 times 2 shifts to 0x100 and reduces to 0x1D.
uint8_t gfMultiply(uint8_t a, uint8_t b) {
  // Russian-peasant multiplication modulo x^8 + x^4 + x^3 + x^2 + 1.
  int result = 0;
  for (int i = 7; i >= 0; --i) {
    result = (result << 1) ^ ((result >> 7) * 0x11D);
    if ((b >> i) & 1) result ^= a;
  }
  return static_cast<uint8_t>(result);
}

// Builds the product of (x - 2^i) for i below the degree, highest power first, with the leading 1
// left out. Degree 2 goes from [0, 1] to [1, 1] to [3, 2], meaning x^2 + 3x + 2. The degree must
// be at least 1.
std::vector<uint8_t> reedSolomonDivisor(int degree) {
  std::vector<uint8_t> divisor(degree, 0);
  divisor[degree - 1] = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (int j = 0; j < degree; ++j) {
      divisor[j] = gfMultiply(divisor[j], root);
      if (j + 1 < degree) divisor[j] ^= divisor[j + 1];
    }
    root = gfMultiply(root, 0x02);
  }
  return divisor;
}

// Polynomial long division with the result as a shift register: each data byte is combined with
// the leading byte, the register moves up one place, and the divisor times that factor is
// subtracted, which in this field is XOR. What remains is the block's correction codewords.
std::vector<uint8_t> reedSolomonRemainder(const std::vector<uint8_t>& data,
                                          const std::vector<uint8_t>& divisor) {
  std::vector<uint8_t> result(divisor.size(), 0);
  for (uint8_t b : data) {
    const uint8_t factor = b ^ result[0];
    result.erase(result.begin());
    result.push_back(0);
    for (size_t i = 0; i < result.size(); ++i) result[i] ^= gfMultiply(divisor[i], factor);
  }
  return result;
}

// Both grids are indexed [y][x]. A cell set through set() also counts as a function cell, which
// keeps data and masks out of it.
class Matrix {
 public:
  explicit Matrix(int version) : size(17 + 4 * version), m_version(version) {
    dark.assign(size, std::vector<bool>(size, false));
    function.assign(size, std::vector<bool>(size, false));
  }
  void set(int x, int y, bool on) {
    dark[y][x] = on;
    function[y][x] = true;
  }

  // The timing lines are drawn across the whole symbol first, and the finders then overwrite their
  // ends. One alignment pattern is enough up to version 6; a higher kMaxVersion would need more of
  // them.
  void drawFunctionPatterns() {
    for (int i = 0; i < size; ++i) {
      set(6, i, i % 2 == 0);
      set(i, 6, i % 2 == 0);
    }
    drawFinder(3, 3);
    drawFinder(size - 4, 3);
    drawFinder(3, size - 4);
    if (m_version >= 2) drawAlignment(size - 7, size - 7);
    drawFormatBits(0);  // reserves the area; drawn again with the chosen mask
  }

  // The 5 data bits get a 10-bit BCH remainder and are XORed with a fixed pattern, so mask 0 gives
  // 0x5412 instead of all light cells. The 15 bits are drawn twice, so that one copy can be read
  // if the other is damaged.
  void drawFormatBits(int mask) {
    const int data = (0 << 3) | mask;  // level M is 00
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    const int bits = ((data << 10) | rem) ^ 0x5412;
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; ++i) set(8, i, bit(i));
    set(8, 7, bit(6));
    set(8, 8, bit(7));
    set(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) set(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i) set(size - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) set(8, size - 15 + i, bit(i));
    set(8, size - 8, true);
  }

  void drawCodewords(const std::vector<uint8_t>& codewords) {
    size_t i = 0;
    const size_t total = codewords.size() * 8;
    for (int right = size - 1; right >= 1; right -= 2) {
      // Column 6 is the vertical timing line, so the remaining column pairs shift one to the left.
      if (right == 6) right = 5;
      for (int vert = 0; vert < size; ++vert) {
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          // The strips alternate in direction, starting upward at the right edge. In version 1,
          // right = 20 gives 21 & 2 = 0, upward, and right = 18 gives 19 & 2 = 2, downward.
          const bool upward = ((right + 1) & 2) == 0;
          const int y = upward ? size - 1 - vert : vert;
          if (function[y][x] || i >= total) continue;
          dark[y][x] = ((codewords[i >> 3] >> (7 - (i & 7))) & 1) != 0;
          ++i;
        }
      }
    }
  }

  // Flips data cells where the mask's rule holds. Applying the same mask twice would undo it, and
  // masks would mix on one matrix, so each is tried on a fresh copy.
  void applyMask(int mask) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (function[y][x]) continue;
        bool invert = false;
        switch (mask) {
          case 0:
            invert = (x + y) % 2 == 0;
            break;
          case 1:
            invert = y % 2 == 0;
            break;
          case 2:
            invert = x % 3 == 0;
            break;
          case 3:
            invert = (x + y) % 3 == 0;
            break;
          case 4:
            invert = (x / 3 + y / 2) % 2 == 0;
            break;
          case 5:
            invert = x * y % 2 + x * y % 3 == 0;
            break;
          case 6:
            invert = (x * y % 2 + x * y % 3) % 2 == 0;
            break;
          default:
            invert = ((x + y) % 2 + x * y % 3) % 2 == 0;
            break;
        }
        if (invert) dark[y][x] = !dark[y][x];
      }
    }
  }

  // The standard's penalty: runs, 2x2 blocks, finder-like patterns and the dark balance.
  long penalty() const {
    long score = 0;
    auto lineScore = [&](auto at) {
      for (int a = 0; a < size; ++a) {
        int run = 1;
        // The extra step at b == size closes a run that reaches the edge. A run of 5 scores 3, and
        // each further cell adds 1.
        for (int b = 1; b <= size; ++b) {
          if (b < size && at(a, b) == at(a, b - 1)) {
            ++run;
            continue;
          }
          if (run >= 5) score += 3 + (run - 5);
          run = 1;
        }
        for (int b = 0; b + 10 < size + 0 && b + 10 < size; ++b) {
          const bool p1 = at(a, b) && !at(a, b + 1) && at(a, b + 2) && at(a, b + 3) &&
                          at(a, b + 4) && !at(a, b + 5) && at(a, b + 6);
          if (!p1) continue;
          const bool before = !at(a, b + 7) && !at(a, b + 8) && !at(a, b + 9) && !at(a, b + 10);
          if (before) score += 40;
        }
        // Starts at 4 so that the four light cells before the pattern lie inside the symbol. A
        // pattern with light cells on both sides scores in both loops, 80 in all.
        for (int b = 4; b + 6 < size; ++b) {
          const bool p1 = at(a, b) && !at(a, b + 1) && at(a, b + 2) && at(a, b + 3) &&
                          at(a, b + 4) && !at(a, b + 5) && at(a, b + 6);
          if (p1 && !at(a, b - 1) && !at(a, b - 2) && !at(a, b - 3) && !at(a, b - 4)) score += 40;
        }
      }
    };
    lineScore([&](int a, int b) { return static_cast<bool>(dark[a][b]); });
    lineScore([&](int a, int b) { return static_cast<bool>(dark[b][a]); });
    int darkCount = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (dark[y][x]) ++darkCount;
        if (x + 1 < size && y + 1 < size && dark[y][x] == dark[y][x + 1] &&
            dark[y][x] == dark[y + 1][x] && dark[y][x] == dark[y + 1][x + 1]) {
          score += 3;
        }
      }
    }
    const long total = static_cast<long>(size) * size;
    // Counts the full 5% steps by which the dark share is off one half. With 280 dark of 441
    // cells, (1190 + 440) / 441 - 1 = 2, which adds 20.
    const long k = (std::labs(darkCount * 20L - total * 10L) + total - 1) / total - 1;
    score += std::max(0L, k) * 10;
    return score;
  }

  int size;
  std::vector<std::vector<bool>> dark;
  std::vector<std::vector<bool>> function;

 private:
  // The range reaches one cell past the 7x7 finder to draw its light separator; the parts outside
  // the symbol are skipped.
  void drawFinder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx;
        const int y = cy + dy;
        if (x < 0 || y < 0 || x >= size || y >= size) continue;
        const int dist = std::max(std::abs(dx), std::abs(dy));
        set(x, y, dist != 2 && dist != 4);
      }
    }
  }
  void drawAlignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        set(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
      }
    }
  }
  int m_version;
};

}  // namespace

std::vector<std::vector<bool>> QrCodeView::qrModules(const QString& data) {
  const QByteArray utf8 = data.toUtf8();
  // The empty check is needed because all_of is true for no characters; an empty text is encoded
  // in byte mode with length 0.
  const bool numeric = !utf8.isEmpty() && std::all_of(utf8.begin(), utf8.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  BitBuffer bits;
  if (numeric) {
    bits.append(0x1, 4);
    bits.append(static_cast<uint32_t>(utf8.size()), 10);
    for (int i = 0; i < utf8.size(); i += 3) {
      const int n = std::min<int>(3, static_cast<int>(utf8.size()) - i);
      // Three digits take 10 bits, two take 7 and one takes 4: "12345" is stored as 123 in 10 bits
      // and 45 in 7.
      bits.append(static_cast<uint32_t>(utf8.mid(i, n).toInt()), n * 3 + 1);
    }
  } else {
    if (utf8.size() > 255) return {};
    bits.append(0x4, 4);
    bits.append(static_cast<uint32_t>(utf8.size()), 8);
    for (char c : utf8) bits.append(static_cast<uint8_t>(c), 8);
  }
  int version = 1;
  for (; version <= kMaxVersion; ++version) {
    const VersionSpec& v = kVersionsM[version - 1];
    if (bits.size() <= static_cast<size_t>(v.dataPerBlock * v.blocks * 8)) break;
  }
  if (version > kMaxVersion) return {};
  const VersionSpec& spec = kVersionsM[version - 1];
  const size_t capacityBits = static_cast<size_t>(spec.dataPerBlock * spec.blocks * 8);
  // The terminator is up to four zero bits, fewer if the capacity is nearly used up. For "12345",
  // 31 bits grow to 35, then to 40 for whole bytes, and 11 pad bytes fill the 16 of version 1.
  bits.append(0, static_cast<int>(std::min<size_t>(4, capacityBits - bits.size())));
  if (bits.size() % 8) bits.append(0, static_cast<int>(8 - bits.size() % 8));
  std::vector<uint8_t> dataBytes = bits.bytes();
  for (uint8_t pad = 0xEC; dataBytes.size() < capacityBits / 8; pad ^= 0xEC ^ 0x11) {
    dataBytes.push_back(pad);
  }

  const std::vector<uint8_t> divisor = reedSolomonDivisor(spec.eccPerBlock);
  std::vector<std::vector<uint8_t>> dataBlocks;
  std::vector<std::vector<uint8_t>> eccBlocks;
  for (int b = 0; b < spec.blocks; ++b) {
    std::vector<uint8_t> block(dataBytes.begin() + b * spec.dataPerBlock,
                               dataBytes.begin() + (b + 1) * spec.dataPerBlock);
    eccBlocks.push_back(reedSolomonRemainder(block, divisor));
    dataBlocks.push_back(std::move(block));
  }
  std::vector<uint8_t> codewords;
  // Takes one byte from each block in turn, so that damage to one spot is spread over several
  // blocks.
  for (int i = 0; i < spec.dataPerBlock; ++i) {
    for (const auto& block : dataBlocks) codewords.push_back(block[i]);
  }
  for (int i = 0; i < spec.eccPerBlock; ++i) {
    for (const auto& block : eccBlocks) codewords.push_back(block[i]);
  }

  Matrix base(version);
  base.drawFunctionPatterns();
  base.drawCodewords(codewords);
  std::optional<Matrix> best;
  long bestScore = 0;
  for (int mask = 0; mask < 8; ++mask) {
    Matrix candidate = base;
    candidate.applyMask(mask);
    // The format bits come before scoring because they are part of the pattern that the penalty
    // measures. On equal scores the lower mask number stays.
    candidate.drawFormatBits(mask);
    const long score = candidate.penalty();
    if (!best || score < bestScore) {
      best = candidate;
      bestScore = score;
    }
  }
  return best->dark;
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath panel;
  panel.addRoundedRect(QRectF(rect()), 12, 12);
  p.fillPath(panel, Qt::white);
  if (m_modules.empty()) return;
  const int n = static_cast<int>(m_modules.size());
  const double cell = static_cast<double>(m_size) / n;
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!m_modules[y][x]) continue;
      // A cell is often a fraction of a pixel wide, such as 200 / 21, so each rectangle reaches
      // half a pixel further to leave no light seams between dark neighbours.
      p.fillRect(QRectF(kMargin + x * cell, kMargin + y * cell, cell + 0.5, cell + 0.5), Qt::black);
    }
  }
}

}  // namespace varnel::ui
