#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace veskaloom::platform {

void name_this_thread(std::string_view name) {
    const std::string kept(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace veskaloom::platform
