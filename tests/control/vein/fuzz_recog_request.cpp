// Fuzz target: the verification request text as the control hands it to the verification
// workflow, with the stored model inside it (parse, repair, bounded decode, header check).
#include <cstddef>
#include <cstdint>
#include <string>

#include "vein/stored_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sentrova::vein::RecogRequest request;
  if (sentrova::vein::ParseRecogRequest(text, request)) {
    sentrova::vein::StoredModel model;
    sentrova::vein::DecodeStoredModel(request.features, model);
  }
  // The model text alone, as a page could send it.
  sentrova::vein::StoredModel model;
  sentrova::vein::DecodeStoredModel(text, model);
  return 0;
}
