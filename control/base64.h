#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sentrova {

// Characters Base64Encode writes for `length` input bytes (without the terminating NUL).
constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Room Base64Decode needs for a text of `textLength` characters (without the NUL).
constexpr size_t Base64DecodedCapacity(size_t textLength) { return textLength / 4 * 3 + 3; }

// Encodes `length` bytes (0: `input` is a NUL-terminated text) into `output`, which must hold
// Base64EncodedLength(length) + 1 characters; writes a NUL and returns the character count.
int32_t Base64Encode(const uint8_t* input, char* output, size_t length);
std::string Base64Encode(const uint8_t* input, size_t length);
inline std::string Base64Encode(const std::vector<uint8_t>& input) { return Base64Encode(input.data(), input.size()); }

// Decodes `length` characters of `input` (0: NUL-terminated) into `output` of `capacity`
// bytes. Returns the bytes written (a NUL follows them when there is room), or -1 when the
// output would not hold the result, in which case nothing is written. Characters outside the
// alphabet are decoded as the value 255 (their bits mix into the bytes); `valid`, when given,
// tells whether the text was well-formed Base64 (length a multiple of four, alphabet only,
// padding only at the end).
int32_t Base64Decode(uint8_t* output, size_t capacity, const char* input, size_t length, bool* valid = nullptr);
// Decodes a whole text; false (and `out` empty) when it is not well-formed Base64.
bool Base64DecodeStrict(const std::string& text, std::vector<uint8_t>& out);
// True when the text is well-formed Base64.
bool Base64IsValid(const char* input, size_t length);

}  // namespace sentrova
