/*
 * Installs the internal object without a lock: racing threads may each build one, and the losers
 * delete theirs and return the winner's.
 */
#include "semaphore.h"

SemInternal* Semaphore::make_impl() const
{
    SemInternal* fresh = new SemInternal(initial_value_, max_value_);
    SemInternal* none = nullptr;
    if (impl_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    delete fresh;
    return none;
}
