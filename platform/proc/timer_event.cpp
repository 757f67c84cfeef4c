// The event form of Timer::enable.
#include "qvapi/timer.h"
#include "sync_event.h"

static void post_event(void* data) { static_cast<SynchronizationEvent*>(data)->post_ready(); }

int Timer::enable(int ms, SynchronizationEvent* event) {
    // Without an event nothing is started; otherwise event must still exist when post_event runs.
    if (!event) return 0;
    return enable_waking(ms, post_event, event);
}
