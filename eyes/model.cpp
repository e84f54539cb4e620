#include "model_data.h"
#include "positioner.h"

namespace pupil {

std::shared_ptr<const ModelSet> DefaultModel() {
  // Parsed once per process; the set is never changed afterwards, so every positioner can
  // share it and creating one costs only its settings and candidate lists.
  static const std::shared_ptr<const ModelSet> model = ParseSharedModel(kEmbeddedModel, kEmbeddedModelSize);
  return model;
}

}  // namespace pupil
