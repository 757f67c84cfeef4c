// The menu tables of the main window's three panes, of the job builder and of the second
// build, with the Debug menus of the Messages pane.
#include "xq_callbacks.h"
#include "xq_menus.h"
#include "xq_messages.h"
#include "xq_print.h"
#include "xq_tk.h"

// Describes each pulldown as an array of items and each menubar as an array of entries that point
// at those arrays. tkBuildMenubar walks an entry table and tkBuildPulldownMenu walks the item
// tables, going into a sub table for a cascade. Both only read them, so one item table can serve
// several menubars, as file_items does for three. An item's flags decide, while the menu is built,
// whether it is left out or greyed, and its data number lets one callback serve many items. A sub
// table has to stand above the table that takes its address.
#define D(v) reinterpret_cast<XtPointer>(static_cast<long>(v))
// The values follow the member order of MenuItem, so a change to that struct must be matched in
// these macros. The number is widened through long before the cast to a pointer and reaches the
// callback as its client data.
#define ITEM(flags, name, cb, data) {flags, name, MI_PUSH, 0, 0, 0, cb, D(data), nullptr}
// The kind says MI_PUSH, but the builder tests sub first and makes a cascade whatever the kind.
// The flags then gate the whole sub menu.
#define SUB(flags, name, sub) {flags, name, MI_PUSH, 0, 0, 0, nullptr, nullptr, sub}
// A separator needs a name too, because a null name would end the table.
#define SEP(name) {0, name, MI_SEPARATOR, 0, 0, 0, nullptr, nullptr, nullptr}
// Help items carry no gates. The number goes to tkHelpCb, the callback that tkBuildMenubar also
// puts on the bar with its own help number.
#define HELP(name, number) ITEM(0, name, tkHelpCb, number)
// The builder has no item count and stops at the null name, so a table without this mark would be
// read past its end.
#define END {0, nullptr, MI_PUSH, 0, 0, 0, nullptr, nullptr, nullptr}
// The flags of an entry are MB_ values, not the G_ gates used by items.
#define ENTRY(flags, name, items) {flags, name, 0, items, nullptr}
#define LAST {0, nullptr, 0, nullptr, nullptr}

namespace {

// ---- Jobs pane ---------------------------------------------------------------------------
MenuItem file_items[] = {ITEM(0, "Build_Job", BuildJob, 0), ITEM(0, "Submit_Job", BuildSubmit, 0),
                         ITEM(0x9000, "Reservations", MainReserv, 0), SEP("Sep"), ITEM(0, "Exit", MainQuit, 0), END};
// This is file_items without Reservations. That item's 0x9000 is 0x8000 | 0x1000, so it is greyed
// when XCluster is set or the Java package is missing; without it, building this pulldown runs no
// package query.
MenuItem so_file_items[] = {ITEM(0, "Build_Job", BuildJob, 0), ITEM(0, "Submit_Job", BuildSubmit, 0), SEP("Sep"),
                            ITEM(0, "Exit", MainQuit, 0), END};

// No gates are needed here, since 0x10000 sits on the MV cascade in job_modify and a greyed
// cascade cannot be opened. Widget names grow with the nesting, so Shape becomes
// "Actions_Modify_MV_Shape"; renaming a table entry changes the X resource names below it.
MenuItem job_modify_mv[] = {ITEM(0, "Connection", JobModMvConnection, 0), ITEM(0, "Partition", JobModMvPartition, 0),
                            ITEM(0, "Rotate", JobModMvRotate, 0),         ITEM(0, "Shape", JobModMvShape, 0),
                            ITEM(0, "Size", JobModMvSize, 0), ITEM(0, "Requirement", JobModMvRequirement, 0), END};
MenuItem job_modify[] = {ITEM(0, "ConsCpus", JobModCpus, 0), ITEM(0, "ConsMemory", JobModMemory, 0),
                         ITEM(0, "Class", JobModClass, 0),   ITEM(0, "Account", JobModAccount, 0),
                         SUB(0x10000, "MV", job_modify_mv),  END};
MenuItem job_ckpt[] = {ITEM(0, "Continue", JobCkpt, 1), ITEM(0, "Terminate", JobCkpt, 2), ITEM(0, "Hold", JobCkpt, 3),
                       END};
// No flag here has a scheduler or multicluster bit, so each item is created and the gates can only
// grey it. ResUse has 0x8200, which is 0x8000 | 0x0200: it is greyed when XCluster is set or
// resource use is off. Hold and Release share JobHold with the numbers 0 and 2, and job_admin uses
// 1 for Set_SysHold.
MenuItem job_actions[] = {ITEM(0, "Cancel", JobCancel, 0),
                          ITEM(0, "Priority", JobPriority, 0),
                          ITEM(0, "Hold", JobHold, 0),
                          ITEM(0, "Release", JobHold, 2),
                          SUB(0, "Modify", job_modify),
                          SUB(0x1000, "Checkpoint", job_ckpt),
                          ITEM(0x8000, "Bind", JobBind, 0),
                          ITEM(0x8000, "Unbind", JobUnBind, 0),
                          ITEM(0x8000, "ExStatus", JobExStatus, 0),
                          ITEM(0, "Details", JobDetails, 0),
                          ITEM(0x8000, "ExDetails", JobExDetails, 0),
                          ITEM(0x8000, "Status", JobStatusReport, 0),
                          ITEM(0x8200, "ResUse", JobResUse, 0),
                          ITEM(0x10000, "MVJob", JobStatusMV, 0),
                          SEP("Sep"),
                          ITEM(0, "Select_All", JobLineSelect, 0),
                          ITEM(0, "Deselect_All", JobLineSelect, 1),
                          END};
// The second build keeps the queries, Cancel and the line selection, and drops Priority, Hold,
// Release, Modify, Checkpoint, Bind and Unbind.
MenuItem so_job_actions[] = {ITEM(0, "Cancel", JobCancel, 0),
                             ITEM(0x8000, "ExStatus", JobExStatus, 0),
                             ITEM(0, "Details", JobDetails, 0),
                             ITEM(0x8000, "ExDetails", JobExDetails, 0),
                             ITEM(0x8000, "Status", JobStatusReport, 0),
                             ITEM(0x8200, "ResUse", JobResUse, 0),
                             ITEM(0x10000, "MVJob", JobStatusMV, 0),
                             SEP("Sep"),
                             ITEM(0, "Select_All", JobLineSelect, 0),
                             ITEM(0, "Deselect_All", JobLineSelect, 1),
                             END};
// Used by the Jobs menubars of both builds, so a change here shows in both.
MenuItem job_refresh[] = {ITEM(0, "Jobs", JobRefresh, 0), ITEM(0, "Auto", MainAutoJob, 0), SEP("Sep"),
                          ITEM(0, "All", MainRefresh, 0), END};
MenuItem job_sort[] = {ITEM(0, "Set", JobSetSort, 0), ITEM(0, "Show", JobShowSort, 0), END};
// JobSelect serves four sub tables and Job_Id, told apart by number: 0 to 2 for User, 3 to 5 for
// Machines, 6 for Job_Id, 7 to 9 for All and 10 to 12 for Group. A new item needs a number outside
// 0 to 12.
MenuItem job_select_all[] = {ITEM(0, "Running", JobSelect, 7), ITEM(0, "Idle", JobSelect, 8),
                             ITEM(0, "Jobs", JobSelect, 9), END};
MenuItem job_select_user[] = {ITEM(0, "Running", JobSelect, 0), ITEM(0, "Idle", JobSelect, 1),
                              ITEM(0, "Jobs", JobSelect, 2), END};
MenuItem job_select_machines[] = {ITEM(0, "Running", JobSelect, 3), ITEM(0, "Idle", JobSelect, 4),
                                  ITEM(0, "All", JobSelect, 5), END};
MenuItem job_select_group[] = {ITEM(0, "Running", JobSelect, 10), ITEM(0, "Idle", JobSelect, 11),
                               ITEM(0, "All", JobSelect, 12), END};
MenuItem job_select[] = {SUB(0, "All", job_select_all),       SUB(0, "User", job_select_user),
                         SUB(0, "Machines", job_select_machines), SUB(0, "Group", job_select_group),
                         ITEM(0, "Job_Id", JobSelect, 6),      ITEM(0, "Show", JobShowQueryParms, 0),
                         END};
// JobModify also gets 1 to 6 from job_admin, so these numbers start clear of that range.
MenuItem job_preempt[] = {ITEM(0, "Suspend", JobModify, 10), ITEM(0, "Vacate", JobModify, 11),
                          ITEM(0, "Remove", JobModify, 12),  ITEM(0, "SysHold", JobModify, 13),
                          ITEM(0, "UserHold", JobModify, 14), END};
// Items that share a name are alternatives picked by the scheduler bits. For Preempt, 0xA400 holds
// 0x2400 and gives GANG and API the push button, while 0x8800 holds 0x0800 and gives BACKFILL the
// cascade. NoPreempt sends 3 under GANG but 5 under BACKFILL or API, and AllowPreempt sends 4 or 6
// in the same way. The bits of such a pair must not overlap, or both items would appear. With any
// other scheduler type none of these is created.
MenuItem job_admin[] = {ITEM(0x8000, "Favor_User", JobOrderUser, 0),
                        ITEM(0x8000, "End_Favor_User", JobOrderUser, 1),
                        ITEM(0x8000, "Favor_Job", JobOrderProc, 0),
                        ITEM(0x8000, "End_Favor_Job", JobOrderProc, 1),
                        ITEM(0, "Set_SysHold", JobHold, 1),
                        ITEM(0, "Release", JobHold, 2),
                        ITEM(0xA400, "Preempt", JobModify, 1),
                        SUB(0x8800, "Preempt", job_preempt),
                        ITEM(0xAC00, "Unpreempt", JobModify, 2),
                        ITEM(0x8400, "NoPreempt", JobModify, 3),
                        ITEM(0xA800, "NoPreempt", JobModify, 5),
                        ITEM(0x8400, "AllowPreempt", JobModify, 4),
                        ITEM(0xA800, "AllowPreempt", JobModify, 6),
                        ITEM(0x8000, "ExtendWall", JobModExtWC, 0),
                        ITEM(0x8000, "ModifyQSysprio", JobModQSysprio, 0),
                        ITEM(0xC000, "MoveJob", JobMove, 0),
                        END};
// Each option number is written twice and the two must agree: check_site_active reads it from the
// widget name, and UserJobDefined receives it as data. "userJob_Option3" gives 3 and looks at
// userJob[2].
MenuItem user_job[] = {ITEM(0, "Option1", UserJobDefined, 1), ITEM(0, "Option2", UserJobDefined, 2),
                       ITEM(0, "Option3", UserJobDefined, 3), ITEM(0, "Option4", UserJobDefined, 4),
                       ITEM(0, "Option5", UserJobDefined, 5), ITEM(0, "Option6", UserJobDefined, 6),
                       ITEM(0, "Option7", UserJobDefined, 7), ITEM(0, "Option8", UserJobDefined, 8),
                       ITEM(0, "Option9", UserJobDefined, 9), ITEM(0, "Option10", UserJobDefined, 10), END};
MenuItem job_help[] = {HELP("Overview", 1), HELP("File", 2),   HELP("Actions", 3), HELP("Refresh", 4),
                       HELP("Sort", 5),     HELP("Select", 6), HELP("Admin", 8),   END};
// Matches the smaller second build: Actions has its own number, 153 instead of 3, and there is no
// Admin item.
MenuItem so_job_help[] = {HELP("Overview", 1), HELP("File", 2),   HELP("Actions", 153), HELP("Refresh", 4),
                          HELP("Sort", 5),     HELP("Select", 6), END};

// ---- Machines pane -----------------------------------------------------------------------
MenuItem machine_mv[] = {ITEM(0, "Info", HostMVInfo, 0), ITEM(0, "Details", HostMVDetails, 0),
                         ITEM(0, "Base_Partitions", HostMVBasePartitions, 0),
                         ITEM(0, "Partitions", HostMVPartitions, 0), END};
// The two 0x4000 items are left out altogether when no local cluster is named, while the 0x8000
// items stay in view and are greyed when XCluster is set.
MenuItem machine_actions[] = {ITEM(0, "Details", HostDetails, 0),
                              ITEM(0, "Adapter_Details", HostAdapter, 0),
                              ITEM(0, "MCMs", HostMCMs, 0),
                              ITEM(0, "Floating_Resources", HostFloatingResources, 0),
                              ITEM(0, "Resources", HostResources, 0),
                              ITEM(0x4000, "Cluster_Status", HostStatusX, 0),
                              ITEM(0x4000, "Cluster_Config", HostClusters, 0),
                              ITEM(0x8000, "Find_Central_Manager", HostFindCM, 0),
                              ITEM(0x8000, "Find_Quorv_Clients", HostFindSchedd, 0),
                              ITEM(0x8000, "Find_Scheduler", HostFindScheduler, 0),
                              SUB(0x10000, "MV_Status", machine_mv),
                              SEP("Sep"),
                              ITEM(0, "SelectAll", HostLineSelect, 0),
                              ITEM(0, "DeselectAll", HostLineSelect, 1),
                              END};
MenuItem machine_refresh[] = {ITEM(0, "Machines", HostRefresh, 0), ITEM(0, "Auto", MainAutoHost, 0), SEP("Sep"),
                              ITEM(0, "All", MainRefresh, 0), END};
MenuItem machine_sort[] = {ITEM(0, "Set", MachineSetSort, 0), ITEM(0, "Show", MachineShowSort, 0), END};
// The numbers 1 to 7 share MachineSelect with 8 to 10 in machine_select, so the two tables must be
// numbered together.
MenuItem machine_state[] = {ITEM(0, "Down", MachineSelect, 1),        ITEM(0, "Not_Down", MachineSelect, 2),
                            ITEM(0, "Flush", MachineSelect, 3),       ITEM(0, "Suspend", MachineSelect, 4),
                            ITEM(0, "Drain", MachineSelect, 5),       ITEM(0, "Admin_State", MachineSelect, 6),
                            ITEM(0, "Not_Admin", MachineSelect, 7),   END};
MenuItem machine_select[] = {ITEM(0, "All", MachineSelect, 8),  ITEM(0, "Op_Sys", MachineSelect, 9),
                             ITEM(0, "Arch", MachineSelect, 10), SUB(0, "State", machine_state),
                             ITEM(0, "Show", MachineShowQueryParms, 0), END};
// StartdByClass goes to HostControlClass, unlike the other three items, which differ only in the
// number they give HostControl.
MenuItem machine_drain[] = {ITEM(0, "Daemons", HostControl, 70), ITEM(0, "Schedd", HostControl, 16),
                            ITEM(0, "Startd", HostControl, 17), ITEM(0, "StartdByClass", HostControlClass, 115), END};
MenuItem machine_resume[] = {ITEM(0, "Daemons", HostControl, 82), ITEM(0, "Schedd", HostControl, 18),
                             ITEM(0, "Startd", HostControl, 19), ITEM(0, "StartdByClass", HostControlClass, 116), END};
MenuItem machine_fss_show[] = {ITEM(0, "ShowALL", HostFairShareShowALL, 0),
                               ITEM(0, "ShowUG", tkHostFairShareShowUG, 0), END};
MenuItem machine_fss[] = {SUB(0, "Show", machine_fss_show), ITEM(0, "Save", HostFairShareSave, 0),
                          ITEM(0, "Restore", HostFairShareRestore, 0), ITEM(0, "Reset", HostFairShareReset, 0), END};
// Each item except the separators has 0x8000, so all of them are greyed when XCluster is set; the
// sub tables carry no gates and depend on those of their cascades. ConfigTasks is checked twice:
// the builder looks for it by name and may leave it out when help is 54, and 0x1000 greys it when
// the Java package is missing. Renaming it would switch off the first check.
MenuItem machine_admin[] = {ITEM(0x8000, "StartAll", HostStartAll, 0),
                            ITEM(0x8000, "Start", HostControl, 69),
                            ITEM(0x8000, "StartDrained", HostControl, 119),
                            ITEM(0x8000, "Stop", HostControl, 76),
                            ITEM(0x8000, "StopAll", HostStopAll, 0),
                            SEP("Sep"),
                            ITEM(0x8000, "reConfig", HostControl, 74),
                            ITEM(0x8000, "Recycle", HostControl, 75),
                            ITEM(0x9000, "ConfigTasks", StartTG, 0),
                            SEP("Sep"),
                            SUB(0x8000, "Drain", machine_drain),
                            ITEM(0x8000, "Flush", HostControl, 72),
                            ITEM(0x8000, "Suspend", HostControl, 85),
                            SUB(0x8000, "Resume", machine_resume),
                            ITEM(0x8000, "Capture", HostCapture, 38),
                            ITEM(0x8000, "Collect", HostCollectData, 0),
                            ITEM(0x8000, "CollectRes", HostCollectResData, 0),
                            ITEM(0x8000, "Report", HostReportData, 0),
                            ITEM(0x8000, "MoveSpool", HostMoveSpool, 0),
                            ITEM(0x8000, "Version", HostVersion, 0),
                            SEP("Sep"),
                            SUB(0x8000, "FairShare", machine_fss),
                            END};
// Works like user_job, but the number follows the longer prefix "userMachine_Option" and is looked
// up in userMachine.
MenuItem user_machine[] = {
    ITEM(0, "Option1", UserMachineDefined, 1), ITEM(0, "Option2", UserMachineDefined, 2),
    ITEM(0, "Option3", UserMachineDefined, 3), ITEM(0, "Option4", UserMachineDefined, 4),
    ITEM(0, "Option5", UserMachineDefined, 5), ITEM(0, "Option6", UserMachineDefined, 6),
    ITEM(0, "Option7", UserMachineDefined, 7), ITEM(0, "Option8", UserMachineDefined, 8),
    ITEM(0, "Option9", UserMachineDefined, 9), ITEM(0, "Option10", UserMachineDefined, 10), END};
MenuItem machine_help[] = {HELP("Overview", 1), HELP("File", 9),      HELP("Actions", 10), HELP("Refresh", 11),
                           HELP("Sort", 12),    HELP("Select", 154), HELP("Admin", 13),   END};
// No Actions or Admin item, because the second build's machine menubar has neither pulldown.
MenuItem so_machine_help[] = {HELP("Overview", 1), HELP("File", 9), HELP("Refresh", 11), HELP("Sort", 12),
                              HELP("Select", 154), END};

// ---- Messages pane -----------------------------------------------------------------------
MenuItem message_actions[] = {ITEM(0, "Clear", MainMessageClear, 0), ITEM(0, "File", MainMessageLogging, 0),
                              ITEM(0, "End", MainMessageNoLogging, 0), ITEM(0, "Snapshot", MainMessageScreenSave, 0),
                              END};
MenuItem message_help[] = {HELP("File", 57), HELP("Actions", 14), END};

// ---- job builder -------------------------------------------------------------------------
MenuItem builder_tools[] = {ITEM(0, "Set_Name", BuildName, 0),      ITEM(0x4000, "Set_Cluster", BuildCluster, 0),
                            ITEM(0, "Script", BuildScript, 0),      ITEM(0, "Restore", Build_Dialogue_Restore, 0),
                            ITEM(0, "View_Job", BuildView, 0),      ITEM(0, "What_Num", BuildNum, 0),
                            ITEM(0, "Start_New", BuildNewJob, 0),   END};
MenuItem builder_edit[] = {ITEM(0, "Add", BuildAdd, 0),
                           ITEM(0, "AddFirst", BuildAddFirst, 0),
                           ITEM(0, "Delete", BuildDelete, 0),
                           ITEM(0, "Clear", Build_Dialogue_Clear, 0),
                           ITEM(0, "Defaults", Build_Dialogue_Defaults, 0),
                           ITEM(0, "Next", BuildNext, 0),
                           ITEM(0, "Previous", BuildPrevious, 0),
                           ITEM(0, "Get", BuildGet, 0),
                           ITEM(0, "Last", BuildLast, 0),
                           END};
MenuItem builder_help[] = {HELP("Builder", 15), HELP("Tools", 115), HELP("Edit", 116), END};

}  // namespace

// ---- Debug menus -------------------------------------------------------------------------
MenuItem debug1_menu_items[] = {ITEM(0, "Override_Host", MainDebugOverrideHost, 0),
                                ITEM(0, "Remove_Host", MainDebugRemoveHost, 0),
                                ITEM(0, "Query_Host", MainDebugQueryHost, 0),
                                ITEM(0, "Hold_Host", MainDebugHoldHost, 0),
                                SEP("Sep"),
                                ITEM(0, "Restart", MainRestart, 0),
                                END};
// The data is the debug flag itself, not an index. These are push buttons, so the menu does not
// show which flags are on. xq_switch_sink_to_pane also turns on XQ_D_FILES.
MenuItem debug2_menu_items[] = {ITEM(0, "D_ALWAYS", MainDebugSetCb, XQ_D_ALWAYS),
                                ITEM(0, "D_TERMLOG", MainDebugSetCb, XQ_D_TERMLOG),
                                ITEM(0, "D_XDR", MainDebugSetCb, XQ_D_XDR),
                                ITEM(0, "D_MALLOC", MainDebugSetCb, XQ_D_MALLOC),
                                ITEM(0, "D_NOHEADER", MainDebugSetCb, XQ_D_NOHEADER),
                                ITEM(0, "D_LOAD", MainDebugSetCb, XQ_D_LOAD),
                                ITEM(0, "D_PROC", MainDebugSetCb, XQ_D_PROC),
                                ITEM(0, "D_FULLDEBUG", MainDebugSetCb, XQ_D_FULLDEBUG),
                                ITEM(0, "D_STANZAS", MainDebugSetCb, XQ_D_STANZAS),
                                ITEM(0, "D_FILES", MainDebugSetCb, XQ_D_FILES),
                                ITEM(0, "D_GUI_DEBUG", MainDebugSetCb, XQ_D_GUI_DEBUG),
                                END};

// Entries stand on the bar in table order, except that Motif sets the MB_HELP one apart at the
// end. "Admin" and "userJob" are also compared as strings in tkBuildPulldownMenu, so renaming them
// would turn off the checks tied to those names.
MenubarEntry job_menu_items[] = {ENTRY(0, "File", file_items),       ENTRY(0, "Actions", job_actions),
                                 ENTRY(0, "Refresh", job_refresh),   ENTRY(0, "Sort", job_sort),
                                 ENTRY(0, "Select", job_select),     ENTRY(MB_ADMIN, "Admin", job_admin),
                                 ENTRY(MB_USER_JOB, "userJob", user_job), ENTRY(MB_HELP, "Help", job_help),
                                 LAST};
// This table and job_menu_items have one MB_ADMIN entry each, which together fill the two slots of
// admin_menu_array.
MenubarEntry machine_menu_items[] = {ENTRY(0, "File", file_items),
                                     ENTRY(0, "Actions", machine_actions),
                                     ENTRY(0, "Refresh", machine_refresh),
                                     ENTRY(0, "Sort", machine_sort),
                                     ENTRY(0, "Select", machine_select),
                                     ENTRY(MB_ADMIN, "Admin", machine_admin),
                                     ENTRY(MB_USER_MACHINE, "userMachine", user_machine),
                                     ENTRY(MB_HELP, "Help", machine_help),
                                     LAST};
MenubarEntry message_menu_items[] = {ENTRY(0, "File", file_items), ENTRY(0, "Actions", message_actions),
                                     ENTRY(MB_HELP, "Help", message_help), LAST};
MenubarEntry builder_menu_items[] = {ENTRY(0, "Tools", builder_tools), ENTRY(0, "Edit", builder_edit),
                                     ENTRY(MB_HELP, "Help", builder_help), LAST};

// There is no MB_ADMIN entry in the second build's tables, so building them leaves
// admin_menu_array empty and tkSensitizeAdmin has nothing to switch.
MenubarEntry xquorv_so_job_menu_items[] = {ENTRY(0, "File", so_file_items),   ENTRY(0, "Actions", so_job_actions),
                                           ENTRY(0, "Refresh", job_refresh),  ENTRY(0, "Sort", job_sort),
                                           ENTRY(0, "Select", job_select),    ENTRY(MB_USER_JOB, "userJob", user_job),
                                           ENTRY(MB_HELP, "Help", so_job_help), LAST};
MenubarEntry xquorv_so_machine_menu_items[] = {ENTRY(0, "File", so_file_items),
                                               ENTRY(0, "Refresh", machine_refresh),
                                               ENTRY(0, "Sort", machine_sort),
                                               ENTRY(0, "Select", machine_select),
                                               ENTRY(MB_USER_MACHINE, "userMachine", user_machine),
                                               ENTRY(MB_HELP, "Help", so_machine_help),
                                               LAST};
// Differs from message_menu_items only in its File pulldown.
MenubarEntry xquorv_so_message_menu_items[] = {ENTRY(0, "File", so_file_items), ENTRY(0, "Actions", message_actions),
                                               ENTRY(MB_HELP, "Help", message_help), LAST};
