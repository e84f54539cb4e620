#include "lock.h"

namespace digivas {

std::recursive_mutex& deviceLock() {
  static std::recursive_mutex m;
  return m;
}

std::recursive_mutex& algorithmLock() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace digivas
