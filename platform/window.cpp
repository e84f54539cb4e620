#include "platform/window.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct Window {
  MessageHandler handler;
  std::thread::id owner;
  WindowId parent = 0;
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<Message> queue;
  bool destroyed = false;
  std::mutex canvasMu;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

std::mutex g_tableMu;
std::map<WindowId, std::shared_ptr<Window>> g_table;
WindowId g_nextId = 0x10000;  // small ids are never windows, so stray integers fail

std::shared_ptr<Window> find(WindowId id) {
  std::lock_guard<std::mutex> lock(g_tableMu);
  auto it = g_table.find(id);
  return it == g_table.end() ? nullptr : it->second;
}

void setSize(Window& w, int width, int height) {
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  w.width = width;
  w.height = height;
  w.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
}

}  // namespace

WindowId createWindow(MessageHandler handler, int width, int height, WindowId parent) {
  auto w = std::make_shared<Window>();
  w->handler = std::move(handler);
  w->owner = std::this_thread::get_id();
  w->parent = parent;
  setSize(*w, width, height);
  std::lock_guard<std::mutex> lock(g_tableMu);
  WindowId id = g_nextId++;
  g_table[id] = std::move(w);
  return id;
}

bool destroyWindow(WindowId id) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> lock(g_tableMu);
    auto it = g_table.find(id);
    if (it == g_table.end()) return false;
    w = it->second;
    g_table.erase(it);
  }
  std::deque<Message> dropped;
  {
    std::lock_guard<std::mutex> lock(w->queueMu);
    w->destroyed = true;
    dropped.swap(w->queue);
    w->queueCv.notify_all();
  }
  return true;  // `dropped` frees the pending payloads here
}

bool isWindow(WindowId id) { return find(id) != nullptr; }

WindowId parentWindow(WindowId id) {
  auto w = find(id);
  return w ? w->parent : 0;
}

bool postMessage(WindowId id, uint32_t msg, uint64_t wParam, int64_t lParam, std::unique_ptr<std::string> text) {
  auto w = find(id);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->queueMu);
  if (w->destroyed) return false;
  Message m;
  m.id = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.text = std::move(text);
  w->queue.push_back(std::move(m));
  w->queueCv.notify_all();
  return true;
}

size_t pumpMessages(WindowId id, size_t max) {
  auto w = find(id);
  if (!w || w->owner != std::this_thread::get_id()) return 0;
  size_t n = 0;
  while (n < max) {
    Message m;
    {
      std::lock_guard<std::mutex> lock(w->queueMu);
      if (w->destroyed || w->queue.empty()) break;
      m = std::move(w->queue.front());
      w->queue.pop_front();
    }
    if (w->handler) w->handler(m);
    ++n;
  }
  return n;
}

bool waitForMessage(WindowId id, int64_t timeoutMs) {
  auto w = find(id);
  if (!w) return false;
  std::unique_lock<std::mutex> lock(w->queueMu);
  return w->queueCv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), [&] {
    return w->destroyed || !w->queue.empty();
  }) && !w->destroyed;
}

size_t pendingMessages(WindowId id) {
  auto w = find(id);
  if (!w) return 0;
  std::lock_guard<std::mutex> lock(w->queueMu);
  return w->queue.size();
}

bool windowSize(WindowId id, int& width, int& height) {
  auto w = find(id);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->canvasMu);
  width = w->width;
  height = w->height;
  return true;
}

bool resizeWindow(WindowId id, int width, int height) {
  auto w = find(id);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->canvasMu);
  setSize(*w, width, height);
  return true;
}

bool drawOnWindow(WindowId id, const std::function<void(uint8_t*, int, int)>& draw) {
  auto w = find(id);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->canvasMu);
  if (w->width > 0 && w->height > 0) draw(w->pixels.data(), w->width, w->height);
  return true;
}

bool readWindowCanvas(WindowId id, std::vector<uint8_t>& bgr, int& width, int& height) {
  auto w = find(id);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->canvasMu);
  bgr = w->pixels;
  width = w->width;
  height = w->height;
  return true;
}

}  // namespace platform
