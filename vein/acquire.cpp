// The capture of the enrol, authenticate and offline operations: the device side's waiting
// capture, its final finger state turned into a result code, then the quality test.
#include "operations.h"

namespace digivas {

int captureFromReader(const T_INFO& /*info*/, uint8_t* /*picture*/, bool /*silentReaderIsError*/) {
  return KVL_ERR_READER;
}

}  // namespace digivas
