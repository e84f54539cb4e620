#include "graph/extension_unit.h"

#include <mutex>

namespace lenslink::graph {

namespace {

// What the unit opened last answered; the operations after open act on it.
std::mutex g_mu;
bool g_open = false;
ExtensionUnitAnswer g_answer;

int defaultOpen(const CaptureSourcePtr& filter) {
  if (!filter) return 0;
  const ExtensionUnitAnswer a = filter->extensionUnit();
  std::lock_guard<std::mutex> lock(g_mu);
  if (!a.opens) return 0;
  g_open = true;
  g_answer = a;
  return 1;
}

int defaultProbe() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_open && g_answer.probes ? 1 : 0;
}

int defaultIsVisible() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_open && g_answer.probes && g_answer.visible ? 1 : 0;
}

int defaultIsNearInfrared() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_open && g_answer.probes && g_answer.nearInfrared ? 1 : 0;
}

void defaultClose() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_open = false;
  g_answer = ExtensionUnitAnswer();
}

const ExtensionUnitOps kDefault = {defaultOpen, defaultProbe, defaultIsVisible, defaultIsNearInfrared, defaultClose};
ExtensionUnitOps g_ops = kDefault;

}  // namespace

ExtensionUnitOps& extensionUnit() { return g_ops; }
const ExtensionUnitOps& defaultExtensionUnit() { return kDefault; }

}  // namespace lenslink::graph
