#pragma once
// The platform layer is one shared library used by every component, like the system
// libraries it stands in for; its C++ interface is exported as a whole.
#define PLATFORM_API __attribute__((visibility("default")))
