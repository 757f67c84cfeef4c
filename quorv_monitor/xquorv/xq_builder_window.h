// The job builder's windows: the main window's field tables and row factory, the window and
// its rules, and the script window.
#ifndef XQ_BUILDER_WINDOW_H
#define XQ_BUILDER_WINDOW_H

#include <X11/Intrinsic.h>

#include "xq_tk.h"

extern Widget job_build_window;
extern Widget fr3;

// ---- field tables and the row factory ----------------------------------------------------
extern BuildFieldDesc Basic_Job_Information[];
extern BuildFieldDesc RadioButtons[];
extern BuildFieldDesc RadioButtonsB[];
extern BuildFieldDesc JobType_Kids[], Notify_Kids[], Restart_Kids[], SameNodes_Kids[], Checkpoint_Kids[],
    RestartCkpt_Kids[], Coschedule_Kids[];
extern BuildFieldDesc *BuildExecutable, *BuildArguments, *BuildStdin, *BuildStdout, *BuildStderr,
    *BuildClusterInput, *BuildClusterOutput, *BuildWorkdir, *BuildNotifyUser, *BuildStartDate, *BuildStartTime,
    *BuildPriority, *BuildImageSize, *BuildClass, *BuildHold, *BuildAccountNo, *BuildEnv, *BuildCopyEnv,
    *BuildShell, *BuildGroup, *BuildStepName, *BuildNodeUsage, *BuildSMT, *BuildDepend, *BuildLargePage,
    *BuildBulkXfer, *BuildRset, *BuildComment, *BuildMCMopts;
extern BuildFieldDesc *BuildJobType, *BuildNotification, *BuildRestart, *BuildSameNodes, *BuildCheckpoint,
    *BuildRestartCkpt, *BuildCoschedule;

Widget bldCreate_Field(Widget parent, BuildFieldDesc* row, Widget anchor, int layout, int room);
void build_buttons(Widget parent, ActionAreaItem* items, int count);
void Build_Get_String(Widget w, XtPointer setter, XtPointer call);
void Build_Get_Radio(Widget w, XtPointer setter, XtPointer call);
void Build_Booger(Widget, XtPointer, XtPointer);

void nodeusetype_selected_cb(Widget, XtPointer, XtPointer);
void largepage_selected_cb(Widget, XtPointer, XtPointer);
void bulkxfer_selected_cb(Widget, XtPointer, XtPointer);
void rset_selected_cb(Widget, XtPointer, XtPointer);
void copyenv_selected_cb(Widget, XtPointer, XtPointer);
void hold_selected_cb(Widget, XtPointer, XtPointer);
void group_selected_cb(Widget, XtPointer, XtPointer);
void smt_selected_cb(Widget, XtPointer, XtPointer);
void Build_NodeUsage_Choices(Widget, XtPointer, XtPointer);
void Build_LargePage_Choices(Widget, XtPointer, XtPointer);
void Build_BulkXfer_Choices(Widget, XtPointer, XtPointer);
void Build_Rset_Choices(Widget, XtPointer, XtPointer);
void Build_CopyEnv_Choices(Widget, XtPointer, XtPointer);
void Build_Hold_Choices(Widget, XtPointer, XtPointer);
void Build_Group_Choices(Widget, XtPointer, XtPointer);
void Build_SMT_Choices(Widget, XtPointer, XtPointer);
void Build_Class_Choices(Widget parent, XtPointer, XtPointer);
void class_selected_cb(Widget, XtPointer, XtPointer);
void class_details_cb(Widget, XtPointer, XtPointer);

// A row's text field set (NULL empties it); a combo box shows the item (NULL or no match:
// the blank item).
void bld_set_text(BuildFieldDesc* row, const char* text);
void bld_select_item(BuildFieldDesc* row, const char* item);
// The toggle of a toggle list whose value is value, or null.
Widget bld_toggle(BuildFieldDesc* kids, long value);

// ---- the main window ----------------------------------------------------------------------
void Build_JobType(int type);
void bldManageCkpt();
int press_enter();
void Set_Fields();
void set_toggles();
void Builder_Clear();
void set_default_toggles();
void sensitize_MCMbtn(int flag);
void BuilderCloseAll(Widget, XtPointer, XtPointer);
// The builder's shell when it exists, else the main window (the parent of its dialogues).
Widget bld_dialog_parent();

// The builder's window hooks in the client.
void xq_install_builder_hooks();
void xq_builder_question(const char* text, const char* okLabel, const char* name, void (*ok)(void*, char*),
                         void (*declined)(char*), char* path);
void xq_builder_warning(const char* name, const char* text, int help, void (*ok)());
void xq_builder_ask(const char* title, int promptNumber, int help, const char* defaultText,
                    void (*answer)(const char*));
void xq_builder_open(int window);

// ---- the script window --------------------------------------------------------------------
void Build_Save_Script(Widget, XtPointer, XtPointer);
void Build_Get_Script(Widget, XtPointer, XtPointer);
void read_file(const char* name);
// Empties the script window's text and pops it down (when it exists).
void bld_script_clear();
void bld_script_popdown();

#endif
