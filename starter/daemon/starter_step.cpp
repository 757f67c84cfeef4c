// The starter's step record.
#include "starter_step.h"

#include "qvapi/thread.h"
#include "transaction.h"

int StarterStep::verify_content()
{
    // When no origin thread is set, or the thread carries no transaction, the step falls through
    // to the library's normal check.
    Thread* t = Thread::origin_thread != nullptr ? Thread::self() : nullptr;
    if (t != nullptr && t->transaction != nullptr &&
        t->transaction->routeFlag() == QV_ROUTE_SENDJOB_REPLY)
        return 1;
    return Step::verify_content();
}

Step* StarterStep::createStarterStep()
{
    return new StarterStep();
}
