// A socket's dropped datagrams where the system does not count them.
#include "platform/os.h"

namespace platform::os {

int32_t ReceiveDrops(TSocket /*s*/, uint32_t& drops) {
  drops = 0;
  return kErrNotSupported;
}

}  // namespace platform::os
