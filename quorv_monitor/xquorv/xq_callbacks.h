// The callbacks of the menus and action areas. Those of the job, machine, builder and report
// windows that are not built yet print "<callback>: not supported by this build" in the pane.
#ifndef XQ_CALLBACKS_H
#define XQ_CALLBACKS_H

#include <X11/Intrinsic.h>

// Declares the functions that the X Toolkit calls for menu entries and buttons. The macro gives
// each one the widget, client data, call data signature that XtAddCallback expects, so a name
// declared here can be registered directly. The null defaults also let program code call an action
// by its bare name, which means a definition must be ready for a null widget and null data. A
// value that a menu entry has to pass, such as an order kind or an entry number, travels as an
// integer inside the data pointer.
#define XQ_CALLBACK(name) void name(Widget w = nullptr, XtPointer data = nullptr, XtPointer call = nullptr)

// Main window actions.
XQ_CALLBACK(MainReserv);
XQ_CALLBACK(MainQuit);
XQ_CALLBACK(MainAutoJob);
XQ_CALLBACK(MainAutoHost);
XQ_CALLBACK(MainRefresh);
XQ_CALLBACK(MainMessageClear);
XQ_CALLBACK(MainMessageScreenSave);
XQ_CALLBACK(MainDebugOverrideHost);
XQ_CALLBACK(MainDebugRemoveHost);
XQ_CALLBACK(MainDebugQueryHost);
XQ_CALLBACK(MainDebugHoldHost);
XQ_CALLBACK(MainRestart);
XQ_CALLBACK(MainDebugSetCb);

// Actions of the windows still to come.
XQ_CALLBACK(BuildJob);
XQ_CALLBACK(BuildSubmit);
XQ_CALLBACK(JobCancel);
XQ_CALLBACK(JobPriority);
XQ_CALLBACK(JobHold);
XQ_CALLBACK(JobModCpus);
XQ_CALLBACK(JobModMemory);
XQ_CALLBACK(JobModClass);
XQ_CALLBACK(JobModAccount);
XQ_CALLBACK(JobModMvConnection);
XQ_CALLBACK(JobModMvPartition);
XQ_CALLBACK(JobModMvRotate);
XQ_CALLBACK(JobModMvShape);
XQ_CALLBACK(JobModMvSize);
XQ_CALLBACK(JobModMvRequirement);
XQ_CALLBACK(JobCkpt);
XQ_CALLBACK(JobBind);
XQ_CALLBACK(JobUnBind);
XQ_CALLBACK(JobExStatus);
XQ_CALLBACK(JobDetails);
XQ_CALLBACK(JobExDetails);
XQ_CALLBACK(JobStatusReport);
XQ_CALLBACK(JobResUse);
XQ_CALLBACK(JobStatusMV);
XQ_CALLBACK(JobLineSelect);
// Also run from a timer one second after a favor order, with null for all three arguments, so it
// cannot rely on a widget or call data.
XQ_CALLBACK(JobRefresh);
XQ_CALLBACK(JobSetSort);
XQ_CALLBACK(JobShowSort);
XQ_CALLBACK(JobSelect);
XQ_CALLBACK(JobShowQueryParms);
// The data pointer holds the order kind, 0 to favor and 1 to remove favor; the user names are
// asked for in a prompt.
XQ_CALLBACK(JobOrderUser);
// Takes the same kinds as JobOrderUser but works on the jobs selected in the job list.
XQ_CALLBACK(JobOrderProc);
XQ_CALLBACK(JobModify);
XQ_CALLBACK(JobModExtWC);
XQ_CALLBACK(JobModQSysprio);
XQ_CALLBACK(JobMove);
// The data pointer holds the entry number counted from 1, so entry 1 reads element 0 of the job
// options.
XQ_CALLBACK(UserJobDefined);
XQ_CALLBACK(HostDetails);
XQ_CALLBACK(HostAdapter);
XQ_CALLBACK(HostMCMs);
XQ_CALLBACK(HostFloatingResources);
XQ_CALLBACK(HostResources);
XQ_CALLBACK(HostStatusX);
XQ_CALLBACK(HostClusters);
XQ_CALLBACK(HostFindCM);
XQ_CALLBACK(HostFindSchedd);
XQ_CALLBACK(HostFindScheduler);
XQ_CALLBACK(HostMVInfo);
XQ_CALLBACK(HostMVDetails);
XQ_CALLBACK(HostMVBasePartitions);
XQ_CALLBACK(HostMVPartitions);
XQ_CALLBACK(HostLineSelect);
XQ_CALLBACK(HostRefresh);
XQ_CALLBACK(MachineSetSort);
XQ_CALLBACK(MachineShowSort);
XQ_CALLBACK(MachineSelect);
XQ_CALLBACK(MachineShowQueryParms);
XQ_CALLBACK(HostStartAll);
XQ_CALLBACK(HostControl);
XQ_CALLBACK(HostStopAll);
XQ_CALLBACK(StartTG);
XQ_CALLBACK(HostControlClass);
XQ_CALLBACK(HostCapture);
XQ_CALLBACK(HostCollectData);
XQ_CALLBACK(HostCollectResData);
XQ_CALLBACK(HostReportData);
XQ_CALLBACK(HostMoveSpool);
XQ_CALLBACK(HostVersion);
XQ_CALLBACK(HostFairShareShowALL);
XQ_CALLBACK(tkHostFairShareShowUG);
XQ_CALLBACK(HostFairShareSave);
XQ_CALLBACK(HostFairShareRestore);
XQ_CALLBACK(HostFairShareReset);
// Numbered from 1 like UserJobDefined, but reads the machine options and the machine selection.
XQ_CALLBACK(UserMachineDefined);
XQ_CALLBACK(BuildName);
XQ_CALLBACK(BuildCluster);
XQ_CALLBACK(BuildScript);
XQ_CALLBACK(Build_Dialogue_Restore);
XQ_CALLBACK(Build_Dialogue_Save);
XQ_CALLBACK(Build_Dialogue_Submit);
XQ_CALLBACK(BuildView);
XQ_CALLBACK(BuildNum);
XQ_CALLBACK(BuildNewJob);
XQ_CALLBACK(BuildAdd);
XQ_CALLBACK(BuildAddFirst);
XQ_CALLBACK(BuildDelete);
XQ_CALLBACK(Build_Dialogue_Clear);
XQ_CALLBACK(Build_Dialogue_Defaults);
XQ_CALLBACK(BuildNext);
XQ_CALLBACK(BuildPrevious);
XQ_CALLBACK(BuildGet);
XQ_CALLBACK(BuildLast);
XQ_CALLBACK(HostReportCb);
XQ_CALLBACK(tkHostFairShareShowUG_Cb);
XQ_CALLBACK(cluster_launch_cb);

#endif
