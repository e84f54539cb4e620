#include "usb/usb.h"

namespace digivas {
namespace usb {

Device::~Device() = default;
Host::~Host() = default;

}  // namespace usb
}  // namespace digivas
