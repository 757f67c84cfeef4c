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

XQ_NOT_SUPPORTED(JobSetSort)
XQ_NOT_SUPPORTED(HostStartAll)
XQ_NOT_SUPPORTED(HostControl)
XQ_NOT_SUPPORTED(HostStopAll)
XQ_NOT_SUPPORTED(StartTG)
XQ_NOT_SUPPORTED(HostControlClass)
XQ_NOT_SUPPORTED(HostCapture)
XQ_NOT_SUPPORTED(HostCollectData)
XQ_NOT_SUPPORTED(HostCollectResData)
XQ_NOT_SUPPORTED(HostReportData)
XQ_NOT_SUPPORTED(HostMoveSpool)
XQ_NOT_SUPPORTED(HostFairShareShowALL)
XQ_NOT_SUPPORTED(tkHostFairShareShowUG)
XQ_NOT_SUPPORTED(HostFairShareSave)
XQ_NOT_SUPPORTED(HostFairShareRestore)
XQ_NOT_SUPPORTED(HostFairShareReset)
XQ_NOT_SUPPORTED(BuildCluster)
XQ_NOT_SUPPORTED(HostReportCb)
XQ_NOT_SUPPORTED(tkHostFairShareShowUG_Cb)
XQ_NOT_SUPPORTED(cluster_launch_cb)
