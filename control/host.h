#pragma once
// What the control sees of its host, in place of the browser's COM interfaces: an event
// sink for the eight events, and a client site that may lead to the browser and its
// document script (any step may be missing, and then a script call is dropped).
// Every text crossing these interfaces is UTF-8.
#include <cstdint>
#include <string>

namespace sentrova {

class PageScript {
 public:
  virtual ~PageScript() = default;
  // Identifier of a global function of the page, or -1 when there is none.
  virtual int32_t GetIDsOfNames(const std::string& name) = 0;
  // Calls it with (code, text); the result is ignored.
  virtual void Invoke(int32_t id, int32_t code, const std::string& text) = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  // The document's script object; nullptr when there is no document or no script.
  virtual PageScript* GetDocumentScript() = 0;
};

class ClientSite {
 public:
  virtual ~ClientSite() = default;
  // The top-level browser the site belongs to, or nullptr.
  virtual Browser* QueryBrowser() = 0;
  // The framework's about box.
  virtual void ShowAboutBox(const std::string& /*text*/) {}
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void OnEvent(int32_t dispid, const char* name, const std::string& param) = 0;
};

}  // namespace sentrova
