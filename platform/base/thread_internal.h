// Shared between the thread, timer and dispatcher sources of the base library.
#ifndef QVAPI_BASE_THREAD_INTERNAL_H
#define QVAPI_BASE_THREAD_INTERNAL_H

namespace qv_thread_internal {
void set_single_threaded();
int single_threaded();
}

#endif
