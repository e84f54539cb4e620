#pragma once
// Message windows in place of the Windows window manager. A window is an id in a
// process-wide table: any thread may post to it without blocking, the messages queue in
// posting order, and the thread that created the window pumps them. Each window also has
// a pixel canvas (24-bit BGR, top-down rows) that stands in for its client area, so video
// previews can be drawn and read back. Ids are never reused, so a stale id simply fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"

namespace platform {

using WindowId = uint32_t;  // 0 is "no window"

constexpr uint32_t kWmUser = 0x0400;

struct Message {
  uint32_t id = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  std::unique_ptr<std::string> text;  // owned payload (a JSON text, say); freed with the message
};

// Returns the message's result; called on the pumping thread, never under a table lock.
using MessageHandler = std::function<int64_t(Message&)>;

// Creates a window owned by the calling thread, with a canvas of width x height pixels.
PLATFORM_API WindowId createWindow(MessageHandler handler, int width = 0, int height = 0, WindowId parent = 0);
// Destroys the window; its pending messages and their payloads are freed. False for a stale id.
PLATFORM_API bool destroyWindow(WindowId id);
PLATFORM_API bool isWindow(WindowId id);
PLATFORM_API WindowId parentWindow(WindowId id);

// Queues a message; never blocks on the receiver. Fails for a destroyed or unknown window,
// in which case the payload is freed here.
PLATFORM_API bool postMessage(WindowId id, uint32_t msg, uint64_t wParam, int64_t lParam,
                              std::unique_ptr<std::string> text = nullptr);

// Dispatches up to `max` pending messages to the window's handler; only the owning thread
// may pump (0 otherwise). Returns the number dispatched.
PLATFORM_API size_t pumpMessages(WindowId id, size_t max = SIZE_MAX);
// Waits (real time) until a message is pending or the timeout passes; true when one is.
PLATFORM_API bool waitForMessage(WindowId id, int64_t timeoutMs);
PLATFORM_API size_t pendingMessages(WindowId id);

// Canvas of the window's client area.
PLATFORM_API bool windowSize(WindowId id, int& width, int& height);
PLATFORM_API bool resizeWindow(WindowId id, int width, int height);
// Runs `draw` on the canvas pixels under the canvas lock (stride = width * 3).
PLATFORM_API bool drawOnWindow(WindowId id, const std::function<void(uint8_t* bgr, int width, int height)>& draw);
// Copies the canvas out.
PLATFORM_API bool readWindowCanvas(WindowId id, std::vector<uint8_t>& bgr, int& width, int& height);

}  // namespace platform
