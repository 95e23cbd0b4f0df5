#pragma once
#include <cstddef>
#include <cstdint>

// A 64-bit digest of a block of memory, by which R code recognises content it has
// seen before (a fit's stored partitions, say) without keeping a copy: the rounds of
// xxHash64 over four interleaved lanes, merged and mixed at the end. Not for
// adversaries: two different blocks share a digest with probability about 2^-64.
std::uint64_t digest64(const unsigned char* data, const std::size_t& bytes);
