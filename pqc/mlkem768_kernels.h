#pragma once
// The AVX2 build of the ML-KEM-768 ring kernels (mlkem768_avx2.cpp), on plain coefficient
// arrays of 256 values. Callable only when the CPU check chose the AVX2 path.
#include <cstddef>
#include <cstdint>

namespace pqc::mlkem768 {

void nttAvx2(int16_t* c);
void invNttAvx2(int16_t* c);
// a and b are three polynomials each, one after the other.
void innerProductAvx2(int16_t* r, const int16_t* a, const int16_t* b);
// Compresses 256 values in [0, q) to 10 bits (round(2^10 x / q) mod 2^10) and packs them into
// 320 bytes.
void compress10Avx2(uint8_t* out, const int16_t* c);
// Packs 256 values below 2^12 into 384 bytes.
void encode12Avx2(uint8_t* out, const int16_t* c);
// Unpacks 256 12-bit values from 384 bytes; true when all are below q. No branch or address
// depends on the values (secret keys come through here).
bool decode12Avx2(int16_t* c, const uint8_t* in);
// Appends the 12-bit candidates below q from the front of buf[0, len) to coeffs, from
// position count on, as far as whole vector steps go; returns the bytes consumed (a multiple
// of three), after which the scalar scan continues. Public data only.
size_t acceptUniformAvx2(int16_t* coeffs, int& count, const uint8_t* buf, size_t len);

}  // namespace pqc::mlkem768
