// The client's toolkit layer over Motif: shells, dialogs, prompts, shared text windows,
// help, list panes with their heading lines, the Messages pane, labelled input rows, choice
// lists and the character checks of input fields. The rest of the client builds its windows
// only through these.
#ifndef XQ_TK_H
#define XQ_TK_H

#include <X11/Intrinsic.h>

// ---- action areas ------------------------------------------------------------------------
struct ActionAreaItem {
    const char* name;         // the button's widget name (its label comes from the resources)
    int close;
    XtCallbackProc callback;  // none: the button pops its dialog down
    XtPointer data;
    int number;
};
extern ActionAreaItem Help_Actions[1];
extern ActionAreaItem Detail_Actions[1];
extern ActionAreaItem ErrDetail_Actions[1];
extern ActionAreaItem User_Actions[1];
extern ActionAreaItem Launch_Actions[3];
extern ActionAreaItem FSS_Actions[3];
extern ActionAreaItem JobSort_Actions[2];
extern ActionAreaItem HostSort_Actions[2];
extern ActionAreaItem Report_Actions[3];

// ---- field descriptors -------------------------------------------------------------------
struct BuildFieldDesc {
    const char* name;
    const char* marker;       // nullptr, "choices" or "childinput"
    Widget widget;
    WidgetClass* widget_class;
    const char* callback_list;
    XtCallbackProc callback;
    XtPointer client_data;
    ArgList args;             // name/value pairs ending with a null name
    BuildFieldDesc** row_var;
    BuildFieldDesc* sub;      // null-terminated (a row with a null name ends it)
    int help;
};

// ---- shells and windows ------------------------------------------------------------------
extern Widget help_window, details_window, errdetails_window;
extern Widget job_header, machine_header;
extern int* cmd_SelectedItems;
extern int cmd_N_SelectedItems;

Widget tkBuildShell(const char* name, XtCallbackProc close_action);
// Sets the label of a label, button or toggle (nothing for a null widget).
void xq_set_label(Widget w, const char* text);
void tkSetCloseCallback(Widget* shell, XtCallbackProc action);
Widget tkTopShell(Widget w);
void tkClose(Widget w, XtPointer shell_var, XtPointer call);
void tkDestroy(Widget w, XtPointer shell_var, XtPointer call);
void tkRaise(Widget w, XtPointer shell_var, XtPointer call);
void tkIconify(Widget w, Widget* shell_var);
void tkDeiconify(Widget w, Widget* shell_var);
void tkDialog_Popdown(Widget w, XtPointer, XtPointer);
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, ActionAreaItem* items, int count, int new_shell);
Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, ActionAreaItem* items, int count, int new_shell);
Widget tkCreate_Action_Area(Widget parent, ActionAreaItem* items, int count);
void center_me(Widget reference, Widget shell);

// ---- dialogs -----------------------------------------------------------------------------
Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                          XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data);
Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                       XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help);
Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                         XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help);
Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* text, XtCallbackProc ok,
                             XtPointer ok_data, int help);

// ---- prompts -----------------------------------------------------------------------------
// The handler gets the entered text and 0.
typedef void (*PromptHandler)(const char* text, int);
Widget tkPrompt(Widget parent, int prompt_number, const char* default_text, PromptHandler handler,
                XtCallbackProc verify, XtPointer verify_data, const char* title, int help);
Widget tkFsbPrompt(Widget parent, int prompt_number, const char* default_path, PromptHandler handler,
                   XtCallbackProc verify, XtPointer verify_data, const char* title, int help);
void map_prompt(Widget dialog, XtPointer parent, XtPointer);
void call_prompt_handler(Widget dialog, PromptHandler handler, XtPointer call_data);
// Cancel of a selection prompt: which 1 restores the job selection, any other the machine one.
void cmdResetSelectionCb(Widget w, XtPointer data, XtPointer call);

// ---- text windows and help ---------------------------------------------------------------
void tkTextRefresh(Widget text, char** lines);
void tkStringsPopup(char** lines, const char* title, int help);
void tkErrStringsPopup(char** lines, const char* title, int help);
void tkPopenStringsPopup(char** lines, const char* title, int help);
void tkHelp(Widget w, int help);
// The help callback form (client data: the help number).
void tkHelpCb(Widget w, XtPointer help, XtPointer);

// ---- list panes and the Messages pane ----------------------------------------------------
struct MenubarEntry;
Widget tkBuildStatusWindow(const char* name, const char* title, const char* headings, Widget parent,
                           MenubarEntry* menubar, int headings_help, int pane_help, int menubar_help);
void header_syncCB(Widget scrollbar, XtPointer heading_scrollbar, XtPointer call);
void tkHeaderReset(Widget scrollbar);
void tkListRefresh(Widget list, char** lines, int count);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);
void tkGetSelectedItems(Widget list, char** lines);
Widget tkBuildMessageArea(const char* name, const char* title, Widget parent, MenubarEntry* menubar, int pane_help,
                          int menubar_help);

// ---- fields, choices and toggles ---------------------------------------------------------
void tkSetAttachment(Widget w, int top_type, XtPointer top_value, int right_type, XtPointer right_value,
                     int bottom_type, XtPointer bottom_value, int left_type, XtPointer left_value);
Widget Create_Field(Widget parent, BuildFieldDesc* desc, Widget anchor, int layout, int short_input);
Widget add_widget(Widget parent, const char* name, BuildFieldDesc* desc);
Widget tkCreateChoicesBox(Widget parent, const char* list_label, const char* name, const char* title, int count,
                          char** items, XtCallbackProc ok, XtCallbackProc no_match, int help, int must_match,
                          XtCallbackProc apply, int with_apply, XtPointer client_data);
void tkToggleSet(Widget toggle, int state, int notify);
void call_callback(BuildFieldDesc* desc, long value);
void No_Callback(Widget, XtPointer, XtPointer);

// ---- input checks (modify-verify callbacks) ----------------------------------------------
void tkDgto(Widget, XtPointer signed_ok, XtPointer call);
void tkDgtListo(Widget, XtPointer, XtPointer call);
void tkDgtUnito(Widget, XtPointer, XtPointer call);
void tkDgtMaxo(Widget, XtPointer, XtPointer call);
void tkDgtxo(Widget, XtPointer, XtPointer call);
void tk123(Widget, XtPointer, XtPointer call);
void tkName(Widget, XtPointer letter_first, XtPointer call);
void tkAscio(Widget, XtPointer, XtPointer call);

#endif
