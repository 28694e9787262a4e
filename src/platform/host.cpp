// The process-wide choice of host.
#include "platform/host.h"

namespace cartflash::cartdump {

namespace {

Host* ChosenHost = nullptr;  // null: the native host

}  // namespace

Host& host() {
    return ChosenHost != nullptr ? *ChosenHost : native_host();
}

void use_host(Host& chosen) {
    ChosenHost = &chosen;
}

}  // namespace cartflash::cartdump
