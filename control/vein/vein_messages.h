#pragma once
// Texts of the finger-vein workflows: fixed messages, prompts, step messages, the mapping
// of one capture step's result to its messages, the two result JSON texts and the two
// request texts that the control hands to the workflows. Every text is GBK.
#include <cstddef>
#include <cstdint>
#include <string>

namespace sentrova {
namespace vein {

// Step results of the workflows' own. The library's codes run from 3 down to -19, so the
// page's decline and a stop found during a wait get codes of their own: the library's -1
// (too little vein) must not read as the user cancelling.
constexpr int32_t kStepDone = 0;
constexpr int32_t kStepDeclined = -1001;      // the page declined a RETURNID 40 prompt
constexpr int32_t kStepStopped = -1002;       // the exit flag was found set at a prompt
constexpr int32_t kStepNoMatch = -15;         // verification: captured, but no match
constexpr int32_t kStepFirstTimeout = -100;   // no answer to a RETURNID 40 prompt in time
constexpr int32_t kStepSecondTimeout = -101;  // no answer to a RETURNID 41 prompt in time

constexpr int64_t kAnswerTimeoutMs = 60000;  // a prompt gives up after this long
constexpr int64_t kRestartAfterMs = 60000;   // a finger starts anew after this long without an end

// {"RETURNID":id,"RETURNVALUE":"","RETURNDESC":"desc"} without a trailing newline.
std::string FixedMessage(int32_t id, const char* desc);
// Prompts for finger numbers 1 to 6 (an empty text for any other number).
std::string FirstPrompt(int32_t finger);
std::string SecondPrompt(int32_t finger);
std::string RecogPrompt();
// Step messages: a finished enrolment finger, and the verification's captured finger.
std::string EnrolStepMessage(int32_t finger);
std::string RecogStepMessage();

// The state change a step result posts (empty when it has none): decline 30, 2 -> 31,
// 3 -> 32, -10 -> 34, -4 -> 35, -6 -> 36, -7 -> 37.
std::string StateChangeFor(int32_t r);
// RETURNID 38 "超时", posted right after the 34 of a result -10.
std::string AlreadyEnrolledTimeout();
// The stop message that ends an enrolment on step result r, or empty (it goes on).
std::string EnrolStopFor(int32_t r);
// The stop message that ends a verification on step result r, or empty (it retries).
std::string RecogStopFor(int32_t r);

// Enrolment result (stop message) with both containers Base64-encoded; `payloadLength`
// receives the length of the payload text.
std::string EnrolResultText(const uint8_t* templates, size_t templatesSize, const uint8_t* images, size_t imagesSize,
                            size_t* payloadLength = nullptr);
// "update" of the verification result: 1 when the library replaced a template inside the set
// (match 2), so the page knows that "feature" differs from the model it sent; 0 otherwise.
int32_t UpdateFlagFor(int32_t match);
// Verification result with the authentication record and the template set after the call.
std::string RecogResultText(const uint8_t* record, size_t recordSize, const uint8_t* templates, size_t templatesSize,
                            int32_t match);

// Request texts, written by the compact JSON writer (keys in byte order, strings escaped).
std::string EnrolRequestText(int32_t maxTime, int32_t fingerNum, const std::string& userName,
                             const std::string& userId);
std::string RecogRequestText(int32_t maxTime, const std::string& userName, const std::string& userId,
                             const std::string& features);

}  // namespace vein
}  // namespace sentrova
