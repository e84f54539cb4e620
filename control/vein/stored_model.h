#pragma once
// The two vein request texts, and the stored vein model of a verification request: the repair of a model
// whose nested texts stand unescaped, and the bounded, checked decoding of its containers
// before the finger-vein library sees them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DigivasAlgorithms.h"

namespace sentrova {
namespace vein {

// Largest containers the library makes: 8 fingers x 15 samples.
constexpr size_t kMaxTemplateSetSize =
    8 * 15 * (KVL_ENTRY_HEAD + KVL_TEMPLATE_PAYLOAD) + KVL_SET_HEADER_SIZE + KVL_SET_TRAILER_SIZE;
constexpr size_t kMaxImageSetSize =
    8 * 15 * (KVL_ENTRY_HEAD + KVL_IMAGE_PAYLOAD) + KVL_SET_HEADER_SIZE + KVL_SET_TRAILER_SIZE;

// An enrolment request as the control writes it; the workflow reads only the two names.
struct EnrolRequest {
  std::string userName;
  std::string userId;
};
// False when the text is not a JSON object or a name member is not a string (a missing member
// gives an empty name).
bool ParseEnrolRequest(const std::string& text, EnrolRequest& out);

// A verification request as the control writes it.
struct RecogRequest {
  std::string userName;
  std::string userId;
  std::string features;
};
// False when the text is not a JSON object or a member is not a string.
bool ParseRecogRequest(const std::string& text, RecogRequest& out);

// Turns a model whose two nested objects stand unescaped inside their strings,
// {"feature":"{"0":"..."}","images":"{"0":"..."}"}, into valid JSON. A text that holds an
// escaped quote anywhere is returned unchanged.
std::string RepairUnescapedModel(std::string text);

// Why a stored model was refused.
enum class ModelError {
  None,
  Empty,           // no model text
  NotJson,         // the model, or its "feature" or "images" text, is not JSON
  NoFeature,       // the root is not an object or has no "feature"
  BadMember,       // "feature" or "images" not a string, or not holding an object, or "0" not a string
  NoTemplates,     // "feature" has no template set
  BadBase64,       // a container is not well-formed Base64, or longer than any container
  BadTemplateSet,  // the decoded template set is damaged, foreign or not a template set
};
const char* ModelErrorName(ModelError e);

struct StoredModel {
  std::vector<uint8_t> templates;  // a checked template set
  std::vector<uint8_t> images;     // the decoded "images" container, when there was one
};
// Parses (repairing a text that is not JSON as it came), decodes and checks a stored model. The template set must be
// well-formed Base64 of a container whose header describes exactly its size.
ModelError DecodeStoredModel(const std::string& text, StoredModel& out);

}  // namespace vein

}  // namespace sentrova
