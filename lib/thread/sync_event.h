// The root of everything a thread can wait on.
#ifndef QV_THREAD_SYNC_EVENT_H
#define QV_THREAD_SYNC_EVENT_H

class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() {}
    virtual void post_ready() = 0;
};

#endif
