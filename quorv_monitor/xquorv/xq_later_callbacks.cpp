// The actions of the job, machine, builder and report windows that are not built yet: each
// says so in the Messages pane.
#include "xq_callbacks.h"
#include "xq_print.h"

namespace {

void not_supported(const char* name)
{
    xquorv_dprintf(XQ_PLAIN, 0, "%s: not supported by this build\n", name);
}

}  // namespace

#define XQ_NOT_SUPPORTED(name) \
    void name(Widget, XtPointer, XtPointer) { not_supported(#name); }

XQ_NOT_SUPPORTED(BuildCluster)
