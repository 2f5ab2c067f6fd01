#pragma once
// The AVX2 build of the ML-DSA-65 ring kernels (mldsa65_avx2.cpp), on plain coefficient arrays
// of 256 values. Callable only when the CPU check chose the AVX2 path.
#include <cstddef>
#include <cstdint>

namespace pqc::mldsa65 {

void nttAvx2(uint32_t* c);
void invNttAvx2(uint32_t* c);
void pointwiseAvx2(uint32_t* r, const uint32_t* a, const uint32_t* b);
// row and v are five polynomials each, one after the other.
void rowProductAvx2(uint32_t* r, const uint32_t* row, const uint32_t* v);
// ring::sparseProduct; table has 1024 entries, terms tau = 49.
void sparseProductAvx2(int32_t* out, const int16_t* table, const uint16_t* terms);
// y[i] = 2^19 - (20-bit value i of buf), for 640 bytes of buf plus 6 readable after them.
void unpackMaskAvx2(int32_t* y, const uint8_t* buf);
// Appends the 23-bit candidates below q from the front of buf[0, len) to coeffs (natural
// order), from position count on, as far as whole vector steps go; returns the bytes consumed
// (a multiple of three), after which the scalar scan continues. Public data only.
size_t acceptUniformAvx2(uint32_t* coeffs, int& count, const uint8_t* buf, size_t len);

}  // namespace pqc::mldsa65
