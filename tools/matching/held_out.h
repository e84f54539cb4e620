// The people kept out of the face-matching model's training, for the model builder and every
// tool that measures on unseen people: ORL s31 to s40 and Yale 09 and 10.
#pragma once

#include <cstdlib>
#include <string>

namespace mienmatch::tools {

// `subject` is "orl/sN" or "yale/NN".
inline bool IsHeldOutSubject(const std::string& subject) {
  if (subject.rfind("orl/s", 0) == 0) return std::atoi(subject.c_str() + 5) >= 31;
  if (subject.rfind("yale/", 0) == 0) return std::atoi(subject.c_str() + 5) >= 9;
  return false;
}

}  // namespace mienmatch::tools
