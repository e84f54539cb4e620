#pragma once
// Vein feature matching: a similarity score from 0 (nothing in common) to 127 (identical).
#include <cstdint>

#include "feature.h"
#include "platform/cpu.h"

namespace digivas {

// A 44 x 66 binary map with each row held as bits (bit c = column c), and for every
// horizontal shift dx 0..22 the 44 columns dx..dx+43 of each row pre-extracted.
struct PackedVeinMap {
  // row r, columns dx..dx+43 as bits 0..43; entry 23 is 0 (padding for eight-wide loads)
  alignas(64) uint64_t window[kMapRows][24];
  int ones[kMapRows][23];          // popcount of window[r][dx]
  uint64_t centre[kMapRows - 22];  // rows 11..32, columns 11..54 as bits 0..43
  int centreOnes;
};

void PackVeinMap(const uint8_t* cells, PackedVeinMap& packed);
// The same from a map as the feature record holds it (363 bytes, cell i = bit i % 8 of byte
// i / 8); the same result as unpacking to cells and PackVeinMap.
void PackVeinMapBits(const uint8_t* bits363, PackedVeinMap& packed);

// How the shift search counts: with AVX-512 population counts (eight shifts at once), with
// the processor's scalar population count, or portably. Every way gives the same counts; the
// fastest the processor has within the process's cap (platform::cpuCap()) is chosen at the
// first use.
enum class MatchKernel { Portable, Popcnt, Avx512 };
MatchKernel ActiveMatchKernel();
// The fastest kernel the processor has within `cap`.
MatchKernel ChooseMatchKernel(platform::CpuLevel cap);
// Whether the processor has the kernel's instructions, whatever the cap (the kernels a test or
// a benchmark may force).
bool MatchKernelAvailable(MatchKernel kernel);
// The first (dy outer, dx inner) shift of A with the largest count of vein cells in common
// with B's central window: {count, dx, dy}.
void BestShift(MatchKernel kernel, const PackedVeinMap& A, const PackedVeinMap& B, int shift[3]);

// Overlap ratio of map A searched over 23 x 23 shifts against the central window of B;
// 0..0.5 (0 when neither holds a vein cell at the kept shift).
float OverlapSimilarity(const PackedVeinMap& A, const PackedVeinMap& B);
// The same on plain 0/1 byte maps, cell by cell (reference for the packed form).
float OverlapSimilarityDirect(const uint8_t* A, const uint8_t* B);

// Score of two deciphered feature records' maps.
int ScoreVeinMaps(const PackedVeinMap& p1, const PackedVeinMap& p2, const PackedVeinMap& q1, const PackedVeinMap& q2);
int ScoreVeinMapsDirect(const uint8_t* p1, const uint8_t* p2, const uint8_t* q1, const uint8_t* q2);

// A deciphered, packed feature, ready to be scored many times.
struct PreparedFeature {
  PackedVeinMap map1;
  PackedVeinMap map2;
  // False when the deciphered record's padding after the two maps is not zero: the record was
  // enciphered under another key (or damaged).
  bool deciphered = true;
};
void PrepareFeature(const uint8_t* feature736, PreparedFeature& prepared);
// The same with a key schedule made once for many features.
class VeinCipher;
void PrepareFeature(const VeinCipher& cipher, const uint8_t* feature736, PreparedFeature& prepared);
int ScorePrepared(const PreparedFeature& p, const PreparedFeature& q);

// Score of two enciphered 736-byte features; always returns 0 and writes the score.
int MatchVeinFeatures(const uint8_t* featureP, int32_t* score, const uint8_t* featureQ);

}  // namespace digivas
